// The tasks one owner starts and must see end: a server's connections. The owner cancels
// them all at once and waits for the last one to end, without polling.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

namespace brivex {

class TaskGroup : public std::enable_shared_from_this<TaskGroup> {
 public:
  // `executor` is where the waits of wait_all run. Held by a shared_ptr: a task's end
  // reaches the group after the task's own frame, and its last owner, are gone.
  explicit TaskGroup(const boost::asio::any_io_executor& executor);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on `executor`, cancellable through cancel_all. Any thread. An exception
  // that ends the task ends only that task.
  void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

  // Cancels every task's current wait (on the task's own executor). Any thread.
  void cancel_all(boost::asio::cancellation_type type = boost::asio::cancellation_type::terminal);

  // Ends when no task of the group runs, or at once after abandon(). Any thread.
  [[nodiscard]] boost::asio::awaitable<void> wait_all();

  // wait_all stops waiting for the tasks that still run; they end by themselves.
  void abandon();

  [[nodiscard]] std::size_t size() const;

 private:
  struct Entry {
    boost::asio::any_io_executor executor;
    std::shared_ptr<boost::asio::cancellation_signal> signal;
  };

  void ended(std::list<Entry>::iterator entry);

  mutable std::mutex mutex_;
  std::list<Entry> entries_;
  bool abandoned_ = false;
  // A wake-up for wait_all whenever the group may have become empty; one is kept when no
  // one waits, and wait_all checks the group again after each.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> changed_;
};

}  // namespace brivex
