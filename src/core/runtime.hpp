// The shared async runtime: one Asio io_context served by a pool of worker threads (one
// per core), created on first use and living until the process ends. Every task of the
// program is a coroutine spawned here; an exception escaping one is fatal.
//
// Beside it, one single-threaded io_context per core for work that should stay on one
// thread from step to step (a connection and the requests it carries): `pinned_executor`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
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

// An executor whose handlers all run on one thread of their own, which runs nothing else
// but the other work pinned there; successive calls hand out the threads in turn. A
// coroutine whose steps all complete there (a socket's reads and writes, its timers) never
// wakes another thread between two steps. Its work must not block for long: everything
// else pinned to that thread waits meanwhile; a wait belongs in an Asio operation, and a
// long blocking job in `run_blocking`.
[[nodiscard]] boost::asio::any_io_executor pinned_executor();

// The completion token of an await that answers with its error code (in a tuple) instead of
// throwing it.
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// Starts `task` detached.
void spawn(boost::asio::awaitable<void> task,
           std::source_location where = std::source_location::current());

}  // namespace brivex::runtime
