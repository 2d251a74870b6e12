// A bounded queue with many senders and one receiver, for coroutines. A send waits for
// room; the receiver gets none once every sender is gone and the queue is empty, or after
// it closed the queue itself (which makes every later send fail).
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace brivex::ssh {

template <class T>
class CommandQueue : public std::enable_shared_from_this<CommandQueue<T>> {
 public:
  explicit CommandQueue(std::size_t capacity) : capacity_(capacity) {}

  // A sending end; the queue counts them, and the last one gone ends the stream.
  class Sender {
   public:
    explicit Sender(std::shared_ptr<CommandQueue> queue) : queue_(std::move(queue)) {
      queue_->add_sender();
    }
    Sender(const Sender& other) : Sender(other.queue_) {}
    Sender& operator=(const Sender&) = delete;
    ~Sender() { queue_->drop_sender(); }

    // Waits for room; false when the receiver has closed the queue.
    boost::asio::awaitable<bool> send(T value) { return queue_->send(std::move(value)); }
    // False when there is no room or the queue is closed.
    bool try_send(T value) { return queue_->try_send(std::move(value)); }

   private:
    std::shared_ptr<CommandQueue> queue_;
  };

  // The next value; none once closed, or when no sender is left and nothing is queued.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      {
        std::unique_lock lock{mutex_};
        if (closed_) co_return std::nullopt;
        if (!items_.empty()) {
          T value = std::move(items_.front());
          items_.pop_front();
          wake_senders(lock);
          co_return value;
        }
        if (senders_ == 0) co_return std::nullopt;
      }
      co_await wait(receiver_);
    }
  }

  // Receiver side: no more values; queued ones are dropped and senders fail.
  void close() {
    std::unique_lock lock{mutex_};
    closed_ = true;
    items_.clear();
    auto receiver = std::move(receiver_);
    receiver_ = nullptr;
    auto senders = std::move(waiting_senders_);
    waiting_senders_.clear();
    lock.unlock();
    if (receiver) receiver();
    for (auto& s : senders) s();
  }

 private:
  boost::asio::awaitable<bool> send(T value) {
    for (;;) {
      {
        std::unique_lock lock{mutex_};
        if (closed_) co_return false;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(value));
          wake_receiver(lock);
          co_return true;
        }
      }
      co_await wait_for_room();
    }
  }

  bool try_send(T value) {
    std::unique_lock lock{mutex_};
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    wake_receiver(lock);
    return true;
  }

  void add_sender() {
    std::lock_guard lock{mutex_};
    ++senders_;
  }
  void drop_sender() {
    std::unique_lock lock{mutex_};
    if (--senders_ == 0) wake_receiver(lock);
  }

  using Resume = std::function<void()>;

  template <class Handler>
  static Resume resumer(Handler handler) {
    auto executor = boost::asio::get_associated_executor(handler);
    auto h = std::make_shared<Handler>(std::move(handler));
    return [executor, h] { boost::asio::post(executor, [h] { std::move (*h)(); }); };
  }

  boost::asio::awaitable<void> wait(Resume& slot) {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this, &slot](auto handler) {
          auto resume = resumer(std::move(handler));
          std::unique_lock lock{mutex_};
          if (closed_ || !items_.empty() || senders_ == 0) {
            lock.unlock();
            resume();
            return;
          }
          slot = std::move(resume);
        },
        boost::asio::use_awaitable);
  }

  boost::asio::awaitable<void> wait_for_room() {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
          auto resume = resumer(std::move(handler));
          std::unique_lock lock{mutex_};
          if (closed_ || items_.size() < capacity_) {
            lock.unlock();
            resume();
            return;
          }
          waiting_senders_.push_back(std::move(resume));
        },
        boost::asio::use_awaitable);
  }

  void wake_receiver(std::unique_lock<std::mutex>& lock) {
    auto receiver = std::move(receiver_);
    receiver_ = nullptr;
    lock.unlock();
    if (receiver) receiver();
  }

  void wake_senders(std::unique_lock<std::mutex>& lock) {
    std::deque<Resume> senders;
    if (!waiting_senders_.empty()) {
      senders.push_back(std::move(waiting_senders_.front()));
      waiting_senders_.pop_front();
    }
    lock.unlock();
    for (auto& s : senders) s();
  }

  const std::size_t capacity_;
  std::mutex mutex_;
  std::deque<T> items_;
  std::size_t senders_ = 0;
  bool closed_ = false;
  Resume receiver_;
  std::deque<Resume> waiting_senders_;
};

}  // namespace brivex::ssh
