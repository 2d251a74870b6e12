// A queue filled from any thread and drained by one coroutine: `co_await pop()` waits for
// the next value. Unbounded; `close()` lets the consumer drain what is left, then get none.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace brivex::ssh {

template <class T>
class AsyncQueue {
 public:
  void push(T value) {
    std::unique_lock lock{mutex_};
    if (closed_) return;
    items_.push_back(std::move(value));
    wake(lock);
  }

  void close() {
    std::unique_lock lock{mutex_};
    closed_ = true;
    wake(lock);
  }

  // The next value if one is queued.
  std::optional<T> try_pop() {
    std::lock_guard lock{mutex_};
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

  // Returns when a value is queued, the queue closes, or `deadline` passes.
  boost::asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, deadline);
    auto initiation = [this, timer](auto handler) {
      auto executor = boost::asio::get_associated_executor(handler);
      auto h = std::make_shared<decltype(handler)>(std::move(handler));
      auto once = std::make_shared<std::atomic<bool>>(false);
      auto resume = [executor, h, once] {
        if (!once->exchange(true)) boost::asio::post(executor, [h] { std::move (*h)(); });
      };
      // Once the waiter or the timer can run, the coroutine may resume on another thread and
      // finish, taking this lambda (and its captures) with its frame: both are set up under
      // the lock, after which nothing but the lock (a local) is touched.
      std::unique_lock lock{mutex_};
      if (!items_.empty() || closed_) {
        lock.unlock();
        resume();
        return;
      }
      waiter_ = resume;
      timer->async_wait([resume](boost::system::error_code) { resume(); });
    };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        std::move(initiation), boost::asio::use_awaitable);
    timer->cancel();
  }

  // The next value, or none once the queue is closed and empty.
  boost::asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      {
        std::lock_guard lock{mutex_};
        if (!items_.empty()) {
          T value = std::move(items_.front());
          items_.pop_front();
          co_return value;
        }
        if (closed_) co_return std::nullopt;
      }
      co_await wait();
    }
  }

 private:
  boost::asio::awaitable<void> wait() {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
          auto executor = boost::asio::get_associated_executor(handler);
          std::unique_lock lock{mutex_};
          auto resume = [executor, h = std::make_shared<decltype(handler)>(std::move(handler))] {
            boost::asio::post(executor, [h] { std::move (*h)(); });
          };
          if (!items_.empty() || closed_) {
            lock.unlock();
            resume();
            return;
          }
          waiter_ = std::move(resume);
        },
        boost::asio::use_awaitable);
  }

  void wake(std::unique_lock<std::mutex>& lock) {
    auto waiter = std::move(waiter_);
    waiter_ = nullptr;
    lock.unlock();
    if (waiter) waiter();
  }

  std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  std::function<void()> waiter_;
};

}  // namespace brivex::ssh
