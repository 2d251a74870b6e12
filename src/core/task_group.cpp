#include "core/task_group.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace brivex {

namespace asio = boost::asio;

TaskGroup::TaskGroup(const asio::any_io_executor& executor) : changed_(executor, 1) {}

void TaskGroup::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::list<Entry>::iterator entry;
  {
    std::lock_guard lock{mutex_};
    entry = entries_.insert(entries_.end(), Entry{executor, signal});
  }
  asio::co_spawn(executor, std::move(task),
                 asio::bind_cancellation_slot(
                     signal->slot(), [self = shared_from_this(), entry,
                                      signal](const std::exception_ptr&) { self->ended(entry); }));
}

void TaskGroup::ended(std::list<Entry>::iterator entry) {
  bool empty = false;
  {
    std::lock_guard lock{mutex_};
    entries_.erase(entry);
    empty = entries_.empty();
  }
  if (empty) (void)changed_.try_send(boost::system::error_code{});
}

void TaskGroup::cancel_all(asio::cancellation_type type) {
  std::vector<Entry> entries;
  {
    std::lock_guard lock{mutex_};
    entries.assign(entries_.begin(), entries_.end());
  }
  // A signal is emitted where its task runs, never beside it.
  for (auto& entry : entries) {
    asio::post(entry.executor, [signal = entry.signal, type] { signal->emit(type); });
  }
}

void TaskGroup::abandon() {
  {
    std::lock_guard lock{mutex_};
    abandoned_ = true;
  }
  (void)changed_.try_send(boost::system::error_code{});
}

asio::awaitable<void> TaskGroup::wait_all() {
  for (;;) {
    {
      std::lock_guard lock{mutex_};
      if (entries_.empty() || abandoned_) co_return;
    }
    (void)co_await changed_.async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

std::size_t TaskGroup::size() const {
  std::lock_guard lock{mutex_};
  return entries_.size();
}

}  // namespace brivex
