#include "mcp/approval_wait.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <utility>

#include "core/race.hpp"

namespace brivex::mcp {

namespace asio = boost::asio;

namespace {

WaitOutcome decided(std::optional<ApprovalDecision> decision) {
  return {WaitOutcome::Kind::Decided,
          decision ? std::move(*decision) : ApprovalDecision::cancelled()};
}

// The decision, or the end of the assistant's connection when that comes first.
asio::awaitable<WaitOutcome> decision_or_end(std::shared_ptr<DecisionQueue> decisions,
                                             ConnectionEnd connection_end) {
  using namespace asio::experimental::awaitable_operators;
  if (!connection_end) co_return decided(co_await decisions->receive());
  auto first = co_await (decisions->receive() || connection_end());
  if (first.index() == 1)
    co_return WaitOutcome{WaitOutcome::Kind::ConnectionEnded, ApprovalDecision::cancelled()};
  co_return decided(std::move(std::get<0>(first)));
}

}  // namespace

asio::awaitable<WaitOutcome> wait_for_decision(std::shared_ptr<DecisionQueue> decisions,
                                               std::chrono::milliseconds limit,
                                               std::shared_ptr<CancelToken> cancel,
                                               ConnectionEnd connection_end) {
  auto outcome = co_await race(decision_or_end(std::move(decisions), std::move(connection_end)),
                               std::move(cancel), std::chrono::steady_clock::now() + limit);
  if (outcome) co_return std::move(*outcome);
  if (outcome.error() == Interruption::TimedOut) {
    co_return WaitOutcome{WaitOutcome::Kind::Expired, ApprovalDecision::expired()};
  }
  co_return WaitOutcome{};  // Interrupted: the token fired, or this wait was cancelled
}

}  // namespace brivex::mcp
