// A one-shot stop signal for a request: fired when the assistant cancels it or the server
// stops. A child fires with its parent. Any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace brivex::mcp {

class CancelToken : public std::enable_shared_from_this<CancelToken> {
 public:
  [[nodiscard]] static std::shared_ptr<CancelToken> make() {
    return std::shared_ptr<CancelToken>(new CancelToken());
  }

  // A token that fires with this one (at once when this one has fired).
  [[nodiscard]] std::shared_ptr<CancelToken> child() {
    auto token = make();
    on_fire([weak = std::weak_ptr<CancelToken>(token)] {
      if (auto t = weak.lock()) t->fire();
    });
    return token;
  }

  void fire() {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock{mutex_};
      if (fired_) return;
      fired_ = true;
      callbacks.swap(callbacks_);
    }
    for (auto& callback : callbacks) callback();
  }

  [[nodiscard]] bool fired() const {
    std::lock_guard lock{mutex_};
    return fired_;
  }

  // Runs `callback` once when the token fires; at once when it has fired already.
  void on_fire(std::function<void()> callback) {
    {
      std::lock_guard lock{mutex_};
      if (!fired_) {
        callbacks_.push_back(std::move(callback));
        return;
      }
    }
    callback();
  }

 private:
  CancelToken() = default;
  mutable std::mutex mutex_;
  bool fired_ = false;
  std::vector<std::function<void()>> callbacks_;
};

}  // namespace brivex::mcp
