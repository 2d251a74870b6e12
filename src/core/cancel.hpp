// A stop signal any thread fires once, for work that must end with something outside Asio's
// own cancellation (the assistant's request: the session keeps one under the request's id
// and fires it when the assistant cancels that request, the session is deleted or the
// server stops). It only bridges that to Asio's cancellation: a wait that must end with it
// is raced against it (`race` in core/race.hpp), and the race cancels the losing branch
// through its cancellation slot.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "core/async_queue.hpp"
#include "core/runtime.hpp"

namespace brivex {

class CancelToken {
 public:
  [[nodiscard]] static std::shared_ptr<CancelToken> make() {
    return std::shared_ptr<CancelToken>(new CancelToken());
  }

  // Any thread; the first call counts.
  void fire() {
    fired_ = true;
    bell_.close();
  }

  [[nodiscard]] bool fired() const noexcept { return fired_; }

  // True once the token has fired (at once when it has); false when the wait itself is
  // cancelled first.
  [[nodiscard]] boost::asio::awaitable<bool> wait() {
    if (fired_) co_return true;
    (void)co_await bell_.wait();
    co_return fired_.load();
  }

 private:
  CancelToken() : bell_(runtime::context().get_executor()) {}
  std::atomic<bool> fired_{false};
  Doorbell bell_;  // closed when fired: wakes every waiter, now and later
};

}  // namespace brivex
