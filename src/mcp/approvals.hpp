// The user's approvals of the assistant's command batches, on the side of run_command: the
// request shown to the page, its wait and its end, and the page's answer. The parts: the
// table (approval_table.hpp), the timed wait (approval_wait.hpp), the re-check after
// approval (approval_recheck.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/result.hpp"
#include "mcp/approval_recheck.hpp"
#include "mcp/approval_table.hpp"
#include "mcp/approval_wait.hpp"
#include "mcp/audit.hpp"
#include "mcp/page_events.hpp"

namespace brivex::mcp {

// Why a request ended without a decision.
enum class ApprovalError : std::uint8_t {
  AlreadyPending,  // another batch of this profile waits for the user
  Unavailable,     // no page to show the request to, or it refused the request
  Stopped,         // the MCP server is stopped
  Interrupted,     // the request's cancellation token fired (or the wait was cancelled)
};

// "another approval is pending on this server, retry later", "Brivex cannot show the
// approval right now", "cancelled: the Brivex MCP server is stopped", "cancelled: the
// request was cancelled or the Brivex MCP server stopped".
[[nodiscard]] std::string_view approval_error_text(ApprovalError error) noexcept;
// Error for AlreadyPending and Unavailable, Cancelled for the other two.
[[nodiscard]] AuditOutcome approval_error_outcome(ApprovalError error) noexcept;

// One batch as run_command asks for it; these become the fields of `approvalRequested`.
struct ApprovalRequest {
  std::string profile;
  std::string user;  // the login user of the assistant's connection
  std::optional<std::string> cwd;
  std::vector<std::string> commands;  // exactly as the assistant sent them
  bool elevated = false;
  std::uint32_t timeout_secs = 120;
};

struct ApprovalResult {
  std::uint64_t id = 0;
  ApprovalDecision decision;
};

// Asks the page (`events`) to approve `request` and waits for the decision, for at most
// `approvals`' `timings.wait` (then Expired). When `connection_end` is given and completes
// first, the profile's approval is withdrawn (Cancelled) and the page is told the
// connection closed. When `cancel` fires first, or the wait is cancelled, the approval is
// closed as cancelled and the result is Interrupted. Every request the page was shown ends
// with one `approvalClosed`. `approvals` and `events` live as long as the wait: each may
// share the ownership of the record it is part of.
[[nodiscard]] boost::asio::awaitable<Expected<ApprovalResult, ApprovalError>> request_approval(
    std::shared_ptr<ApprovalState> approvals, std::shared_ptr<PageEvents> events,
    ApprovalRequest request, std::shared_ptr<CancelToken> cancel, ConnectionEnd connection_end);

// The page's answer to approval `id`: Approved (the reason is ignored) or Rejected with the
// reason unchanged. An id that no longer waits changes nothing. Never fails.
void answer(ApprovalState& approvals, std::uint64_t id, bool approved,
            std::optional<std::string> reason);

}  // namespace brivex::mcp
