// A lock for coroutines: it holds no data, is taken across waits, and is granted first come
// first served. `co_await lock.scoped()` takes it and answers its holding, which lets it go
// when it ends, whichever way the holder leaves.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/system_error.hpp>
#include <utility>

#include "core/runtime.hpp"

namespace brivex {

class AsyncLock {
 public:
  // The lock's holding: move-only, released once, when the last owner of it ends.
  class [[nodiscard]] Held {
   public:
    Held(Held&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      if (lock_ != nullptr) lock_->release();
    }

   private:
    friend class AsyncLock;
    explicit Held(AsyncLock* lock) : lock_(lock) {}
    AsyncLock* lock_;
  };

  explicit AsyncLock(const boost::asio::any_io_executor& executor) : permits_(executor, 1) {}
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // Waits for the lock. A wait cancelled first throws Asio's operation_aborted, as Asio's
  // own waits do, and holds nothing.
  [[nodiscard]] boost::asio::awaitable<Held> scoped() {
    auto [ec] = co_await permits_.async_send(boost::system::error_code{}, runtime::kTuple);
    if (ec) throw boost::system::system_error(ec);
    co_return Held{this};
  }

 private:
  void release() {
    (void)permits_.try_receive([](boost::system::error_code) {});
  }

  // One permit: a holder has sent it, the next sender waits until it is taken back.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> permits_;
};

}  // namespace brivex
