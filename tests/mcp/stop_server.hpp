// Stops an MCP server as the page's commands do: under its lock, waiting for the end.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "mcp/server.hpp"
#include "support/run_task.hpp"

namespace brivex::test {

inline void stop_server(mcp::McpServer& server) {
  run([](mcp::McpServer& s) -> boost::asio::awaitable<void> {
    co_await s.lock().acquire();
    co_await s.stop_locked();
    s.lock().release();
  }(server));
}

}  // namespace brivex::test
