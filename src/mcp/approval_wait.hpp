// The timed wait for one approval: the user's decision raced against the expiry, the
// request's cancellation, the end of the assistant's connection and the wait's own
// cancellation. Knows nothing of the table or the page.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/cancel.hpp"
#include "mcp/approval_table.hpp"

namespace brivex::mcp {

// Returns once the assistant's connection has ended, or when the wait is cancelled.
using ConnectionEnd = std::function<boost::asio::awaitable<void>()>;

struct WaitOutcome {
  enum class Kind : std::uint8_t {
    Decided,          // `decision` came (Cancelled when the queue closed without one)
    Expired,          // the limit passed first
    ConnectionEnded,  // the assistant's connection ended first
    Interrupted,      // the request's token fired, or the wait itself was cancelled
  };
  Kind kind = Kind::Interrupted;
  ApprovalDecision decision;  // Decided only

  friend bool operator==(const WaitOutcome&, const WaitOutcome&) = default;
};

// Waits for the first of: a decision on `decisions`, `limit`, `cancel` (when given),
// `connection_end` (when given), the cancellation of this wait. What loses the race is
// cancelled and awaited before this returns; a decision that comes later stays unread.
[[nodiscard]] boost::asio::awaitable<WaitOutcome> wait_for_decision(
    std::shared_ptr<DecisionQueue> decisions, std::chrono::milliseconds limit,
    std::shared_ptr<CancelToken> cancel, ConnectionEnd connection_end);

}  // namespace brivex::mcp
