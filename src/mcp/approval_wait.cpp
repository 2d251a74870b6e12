#include "mcp/approval_wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>

namespace brivex::mcp {

namespace asio = boost::asio;

namespace {

bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// True when the limit passed; false when the wait was cancelled.
asio::awaitable<bool> expiry(std::chrono::milliseconds limit) {
  asio::steady_timer timer{co_await asio::this_coro::executor, limit};
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// The race's branch for a part that is absent: it ends only when cancelled.
asio::awaitable<bool> never() {
  asio::steady_timer timer{co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max()};
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return false;
}

asio::awaitable<bool> fired(std::shared_ptr<CancelToken> cancel) {
  if (!cancel) co_return co_await never();
  co_return co_await cancel->wait();
}

asio::awaitable<bool> ended(ConnectionEnd connection_end) {
  if (!connection_end) co_return co_await never();
  co_await connection_end();
  co_return !cancelled(co_await asio::this_coro::cancellation_state);
}

asio::awaitable<WaitOutcome> race(std::shared_ptr<DecisionQueue> decisions,
                                  std::chrono::milliseconds limit,
                                  std::shared_ptr<CancelToken> cancel,
                                  ConnectionEnd connection_end) {
  using Kind = WaitOutcome::Kind;
  co_await asio::this_coro::throw_if_cancelled(false);
  WaitOutcome outcome;  // Interrupted
  const auto before = co_await asio::this_coro::cancellation_state;
  const bool gone = cancelled(before) || (cancel && cancel->fired());
  if (!gone) {
    auto executor = co_await asio::this_coro::executor;
    auto [order, e0, decision, e1, expired, e2, fired_first, e3, ended_first] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, decisions->receive(), asio::deferred),
            asio::co_spawn(executor, expiry(limit), asio::deferred),
            asio::co_spawn(executor, fired(cancel), asio::deferred),
            asio::co_spawn(executor, ended(std::move(connection_end)), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // Once this wait is cancelled every branch ends at once, and whichever ended first says
    // nothing; a branch that ended without its event was cancelled too.
    const auto after = co_await asio::this_coro::cancellation_state;
    if (!cancelled(after)) {
      switch (order[0]) {
        case 0:
          outcome = {Kind::Decided,
                     decision ? std::move(*decision) : ApprovalDecision::cancelled()};
          break;
        case 1:
          if (expired) outcome = {Kind::Expired, ApprovalDecision::expired()};
          break;
        case 3:
          if (ended_first) outcome = {Kind::ConnectionEnded, ApprovalDecision::cancelled()};
          break;
        default: break;  // the token: Interrupted
      }
    }
  }
  co_return outcome;
}

}  // namespace

asio::awaitable<WaitOutcome> wait_for_decision(std::shared_ptr<DecisionQueue> decisions,
                                               std::chrono::milliseconds limit,
                                               std::shared_ptr<CancelToken> cancel,
                                               ConnectionEnd connection_end) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // A cancellation that came before the race could hear it is kept in this state only.
  if (cancelled(co_await asio::this_coro::cancellation_state)) co_return WaitOutcome{};
  // On a strand of its own, as on_own_strand does (see there why).
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto outcome = co_await asio::co_spawn(
      strand, race(std::move(decisions), limit, std::move(cancel), std::move(connection_end)),
      asio::use_awaitable);
  co_return outcome;
}

}  // namespace brivex::mcp
