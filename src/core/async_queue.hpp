// The one way a coroutine waits for something another thread (or task) produces: a queue
// that any thread pushes into and one coroutine receives from. A single result is a queue
// that carries one value; a bounded queue makes senders wait for room.
//
// Every wait is an Asio operation on a channel, so it honours per-operation cancellation:
// a wait raced in `||`, cancelled through a parallel group or a bound cancellation slot ends
// at once. A wait cancelled while it waits answers like an empty, closed queue (none /
// false); the value it did not take stays queued. A coroutine cancelled before it waits
// gets the same answer under `throw_if_cancelled(false)`, and otherwise Asio's usual
// exception at its next co_await.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "core/runtime.hpp"

namespace brivex {

// Runs `task` on a strand of its own and resumes the caller with its result; the caller's
// cancellation reaches it. A race (`||`, a parallel group) runs there: its group cancels
// the losing branches through slots that are not thread-safe, so no branch may run beside
// another on the pool's threads.
// The caller's cancellation is forwarded by hand: Boost 1.81's co_spawn posts its emit with
// the address of a signal that dies with the task, so a cancellation that crosses the
// task's end touched freed memory. Here the signal is shared by the forwarder, and the emit
// runs on the strand, where the task's own steps run.
template <class T>
[[nodiscard]] boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> task) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  auto state = co_await boost::asio::this_coro::cancellation_state;
  auto slot = state.slot();
  if (slot.is_connected()) {
    slot.assign([strand, signal](boost::asio::cancellation_type type) {
      boost::asio::dispatch(strand, [signal, type] { signal->emit(type); });
    });
  }
  auto result = co_await boost::asio::co_spawn(
      strand, std::move(task),
      boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::use_awaitable));
  if (slot.is_connected()) slot.clear();
  co_return result;
}

// A doorbell: rung from any thread, awaited by coroutines. Rings while nobody waits are kept
// as one, so a ring between a waiter's check and its wait is never lost.
class Doorbell {
 public:
  explicit Doorbell(const boost::asio::any_io_executor& executor) : bell_(executor, 1) {}

  // Any thread. Never blocks.
  void ring() { (void)bell_.try_send(boost::system::error_code{}); }

  // Wakes every waiter, now and later, for good.
  void close() { bell_.close(); }

  // True once rung (or closed); false when the wait was cancelled.
  boost::asio::awaitable<bool> wait() {
    // A cancellation emitted before the receive below is bound to the slot would not reach
    // it, and the wait would outlive its cancellation.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) co_return false;
    auto [ec] = co_await bell_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec != boost::asio::experimental::error::channel_cancelled;
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> bell_;
};

template <class T>
class AsyncQueue {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  explicit AsyncQueue(
      std::size_t capacity = kUnbounded,
      const boost::asio::any_io_executor& executor = runtime::context().get_executor())
      : capacity_(capacity), items_bell_(executor), room_bell_(executor) {}

  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;

  // Any thread: queues `value` unless the queue is closed or full.
  bool push(T value) {
    {
      std::lock_guard lock{mutex_};
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    items_bell_.ring();
    return true;
  }

  // Waits for room, then queues `value`; false when the queue closed or the wait was
  // cancelled first.
  boost::asio::awaitable<bool> send(T value) {
    for (;;) {
      {
        std::lock_guard lock{mutex_};
        if (closed_) co_return false;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(value));
          break;
        }
      }
      if (!co_await room_bell_.wait()) co_return false;
    }
    items_bell_.ring();
    co_return true;
  }

  // No more values: the receiver still takes what is queued, then gets none; sends fail.
  void close() {
    {
      std::lock_guard lock{mutex_};
      closed_ = true;
    }
    items_bell_.close();
    room_bell_.close();
  }

  // Receiver side: closes the queue and drops what is still queued.
  void discard() {
    std::deque<T> dropped;
    {
      std::lock_guard lock{mutex_};
      closed_ = true;
      dropped.swap(items_);
    }
    items_bell_.close();
    room_bell_.close();
  }

  [[nodiscard]] bool closed() const {
    std::lock_guard lock{mutex_};
    return closed_;
  }

  // The next value if one is queued.
  std::optional<T> try_receive() {
    std::optional<T> value;
    {
      std::lock_guard lock{mutex_};
      if (items_.empty()) return std::nullopt;
      value.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    room_bell_.ring();
    return value;
  }

  // The next value; none once the queue is closed and empty, or when the wait is cancelled.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto value = try_receive()) co_return value;
      if (closed()) co_return std::nullopt;
      if (!co_await items_bell_.wait()) co_return std::nullopt;
    }
  }

  // Returns true once a value is queued or the queue is closed; false when `deadline`
  // passes or the wait is cancelled first. Takes nothing.
  boost::asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    for (;;) {
      {
        std::lock_guard lock{mutex_};
        if (!items_.empty() || closed_) co_return true;
      }
      boost::asio::steady_timer timer{co_await boost::asio::this_coro::executor, deadline};
      auto woken = co_await on_own_strand(
          items_bell_.wait() ||
          timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
      if (woken.index() == 1 || !std::get<0>(woken)) {
        std::lock_guard lock{mutex_};
        co_return !items_.empty() || closed_;
      }
    }
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  Doorbell items_bell_;
  Doorbell room_bell_;
};

namespace runtime {

// Runs a blocking `job` on a thread of its own and resumes the caller with its result, so
// that a long wait (a download) never holds a worker of the pool. None when the wait is
// cancelled first: the job still runs to its end and its result is dropped.
template <class Job>
[[nodiscard]] boost::asio::awaitable<std::optional<std::invoke_result_t<Job>>> run_blocking(
    Job job) {
  using Value = std::invoke_result_t<Job>;
  auto result = std::make_shared<AsyncQueue<Value>>(1);
  std::thread([result, job = std::move(job)]() mutable {
    (void)result->push(job());
    result->close();
  }).detach();
  co_return co_await result->receive();
}

}  // namespace runtime

}  // namespace brivex
