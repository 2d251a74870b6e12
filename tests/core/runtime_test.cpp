#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include "platform/thread.hpp"

namespace brivex {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(RuntimeTest, SpawnedTasksRunOnNamedWorkersAndCanWait) {
  std::promise<std::string> seen;
  // State goes in as parameters: a coroutine frame keeps those, not a lambda's captures.
  runtime::spawn([](std::promise<std::string>* seen) -> asio::awaitable<void> {
    asio::steady_timer timer{co_await asio::this_coro::executor, 20ms};
    co_await timer.async_wait(asio::use_awaitable);
    seen->set_value(platform::current_thread_name());
  }(&seen));
  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(future.get(), "brivex-worker");
  EXPECT_GE(runtime::worker_count(), 1u);
}

TEST(RuntimeTest, ManyTasksAllComplete) {
  constexpr int kTasks = 200;
  std::atomic<int> done{0};
  std::promise<void> all;
  for (int i = 0; i < kTasks; ++i) {
    runtime::spawn([](std::atomic<int>* done, std::promise<void>* all) -> asio::awaitable<void> {
      if (done->fetch_add(1) + 1 == kTasks) all->set_value();
      co_return;
    }(&done, &all));
  }
  EXPECT_EQ(all.get_future().wait_for(5s), std::future_status::ready);
}

TEST(RuntimeDeathTest, AnExceptionEscapingATaskIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        runtime::spawn([]() -> asio::awaitable<void> {
          throw std::runtime_error("disk on fire");
          co_return;
        }());
        std::this_thread::sleep_for(5s);
      },
      "brivex: fatal: thread 'brivex-worker' at .*runtime_test.cpp:[0-9]+: a task failed: disk "
      "on fire");
}

}  // namespace
}  // namespace brivex
