// The one way to race a piece of work against a stop signal and a deadline. The work runs
// on a strand of its own (see on_own_strand), beside a wait for the token and a timer;
// whichever ends first decides, and the others are cancelled through Asio and awaited
// before the race answers, so nothing of the work outlives it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/async_queue.hpp"
#include "core/cancel.hpp"
#include "core/result.hpp"

namespace brivex {

// Why raced work has no result.
enum class Interruption : std::uint8_t {
  Cancelled,  // the token fired first, or the race itself was cancelled
  TimedOut,   // the deadline passed first
};

namespace race_detail {

using Clock = std::chrono::steady_clock;

inline bool cancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

// The work's value in a slot that is there also when the work was cut short.
template <class T>
boost::asio::awaitable<std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>> held(
    boost::asio::awaitable<T> work) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
    co_return true;
  } else {
    co_return co_await std::move(work);
  }
}

template <class T>
boost::asio::awaitable<Expected<T, Interruption>> race_here(boost::asio::awaitable<T> work,
                                                            std::shared_ptr<CancelToken> stop,
                                                            Clock::time_point deadline) {
  namespace asio = boost::asio;
  co_await asio::this_coro::throw_if_cancelled(false);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer{executor, deadline};
  auto [order, work_error, value, stop_error, fired, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, held<T>(std::move(work)), asio::deferred),
          asio::co_spawn(executor, stop->wait(), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // Once the race itself is cancelled every branch ends at once, and whichever ended first
  // says nothing.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (cancelled(state)) co_return fail(Interruption::Cancelled);
  switch (order[0]) {
    case 0:
      if (work_error) std::rethrow_exception(work_error);
      if constexpr (std::is_void_v<T>) {
        co_return Expected<T, Interruption>{};
      } else {
        co_return std::move(*value);
      }
    case 1: co_return fail(Interruption::Cancelled);
    default: co_return fail(Interruption::TimedOut);
  }
}

}  // namespace race_detail

// Awaits `work` unless `cancellation` fires or `deadline` passes first, or the race itself
// is cancelled. A token already fired, a deadline already past or a race cancelled before it
// began never starts the work (the token is looked at first). Either may be absent. An
// exception of the work passes on when the work ended first.
template <class T>
[[nodiscard]] boost::asio::awaitable<Expected<T, Interruption>> race(
    boost::asio::awaitable<T> work, std::shared_ptr<CancelToken> cancellation,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  namespace asio = boost::asio;
  co_await asio::this_coro::throw_if_cancelled(false);
  // Awaited apart: GCC 12 miscompiles a co_await inside || .
  const auto state = co_await asio::this_coro::cancellation_state;
  if (race_detail::cancelled(state) || (cancellation && cancellation->fired())) {
    co_return fail(Interruption::Cancelled);
  }
  if (deadline && std::chrono::steady_clock::now() >= *deadline) {
    co_return fail(Interruption::TimedOut);
  }
  // No token: one that never fires, so that the race has one shape.
  if (!cancellation) cancellation = CancelToken::make();
  co_return co_await on_own_strand(
      race_detail::race_here(std::move(work), std::move(cancellation),
                             deadline.value_or(std::chrono::steady_clock::time_point::max())));
}

}  // namespace brivex
