// The HTTP side of the local MCP server: a loopback listener whose one route, /mcp, passes
// the request gate and then the streamable-HTTP transport (sessions, JSON-RPC over POST,
// the event stream on GET, DELETE to end a session).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "mcp/server_state.hpp"
#include "mcp/token.hpp"

namespace brivex::mcp {

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  struct Settings {
    std::chrono::milliseconds keep_alive{std::chrono::seconds(15)};
    std::chrono::milliseconds retry{std::chrono::seconds(3)};
  };

  // Serves `listener` (already bound and listening) until stop().
  HttpServer(boost::asio::ip::tcp::acceptor listener, std::uint16_t port,
             std::shared_ptr<TokenSlot> token, std::shared_ptr<ToolContext> context,
             Settings settings);
  ~HttpServer();

  // Accepts and serves until stopped; ends when every connection has ended. The text of
  // the failure that ended it by itself, if any.
  [[nodiscard]] boost::asio::awaitable<std::optional<std::string>> serve();
  // No new connection; sessions, streams and open connections end. Any thread.
  void stop();
  // Waits until serve() has ended, at most `limit`; true when it has.
  [[nodiscard]] boost::asio::awaitable<bool> wait_ended(std::chrono::milliseconds limit);

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  // The listener's strand, where serve() runs.
  [[nodiscard]] boost::asio::any_io_executor executor() const;

  struct Shared;  // what the connections share; defined with them

 private:
  std::shared_ptr<Shared> shared_;
  std::uint16_t port_;
};

}  // namespace brivex::mcp
