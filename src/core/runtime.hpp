// The shared async runtime: one Asio io_context served by a pool of worker threads (one
// per core), created on first use and living until the process ends. Every task of the
// program is a coroutine spawned here; an exception escaping one is fatal.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <source_location>
#include <thread>

namespace brivex::runtime {

[[nodiscard]] boost::asio::io_context& context();
[[nodiscard]] unsigned worker_count() noexcept;

// Starts `task` detached.
void spawn(boost::asio::awaitable<void> task,
           std::source_location where = std::source_location::current());

}  // namespace brivex::runtime
