#include "core/runtime.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/fatal.hpp"
#include "platform/thread.hpp"

namespace brivex::runtime {
namespace {

namespace asio = boost::asio;

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> workers;

  Runtime() {
    for (unsigned i = 0; i < worker_count(); ++i) {
      workers.emplace_back([this] {
        platform::set_thread_name("brivex-worker");
        io.run();
      });
      // The runtime lives until the process ends; its threads are never joined.
      workers.back().detach();
    }
  }
};

Runtime& instance() {
  // Leaked on purpose: tasks may still run while static destructors go.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

// One io_context per thread, each told that a single thread runs it.
struct PinnedThreads {
  static constexpr int kOneThread = 1;

  struct Lane {
    asio::io_context io{kOneThread};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  };
  std::vector<std::unique_ptr<Lane>> lanes;
  std::atomic<std::size_t> next{0};

  PinnedThreads() {
    for (unsigned i = 0; i < worker_count(); ++i) {
      auto& lane = *lanes.emplace_back(std::make_unique<Lane>());
      std::thread([&lane] {
        platform::set_thread_name("brivex-pinned");
        lane.io.run();
      }).detach();  // lives until the process ends, like the pool
    }
  }
};

PinnedThreads& pinned() {
  static PinnedThreads* threads = new PinnedThreads();
  return *threads;
}

}  // namespace

unsigned worker_count() noexcept {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

asio::io_context& context() { return instance().io; }

asio::any_io_executor pinned_executor() {
  auto& threads = pinned();
  const std::size_t at = threads.next.fetch_add(1, std::memory_order_relaxed);
  return threads.lanes[at % threads.lanes.size()]->io.get_executor();
}

void spawn(asio::awaitable<void> task, std::source_location where) {
  asio::co_spawn(context(), std::move(task), [where](const std::exception_ptr& error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      fatal(std::string{"a task failed: "} + e.what(), where);
    } catch (...) {
      fatal("a task failed", where);
    }
  });
}

}  // namespace brivex::runtime
