// The HTTP side of the local MCP server: a loopback listener whose one route, /mcp, passes
// the request gate and then the streamable-HTTP transport (sessions, JSON-RPC over POST,
// the event stream on GET, DELETE to end a session).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/cancel.hpp"
#include "mcp/protocol.hpp"
#include "mcp/sessions.hpp"
#include "mcp/token.hpp"

namespace brivex::mcp {

// Runs the body of one tools/call to its end: the tool and its read arguments in, the
// body's outcome out. `cancel` (never null) fires when the assistant cancels the call or its
// session ends.
using ToolRunner = std::function<boost::asio::awaitable<ToolOutcome>(
    ToolInvocation call, std::shared_ptr<CancelToken> cancel)>;

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // Far below any descriptor limit: the SSH connections and the files draw from it too.
  static constexpr std::size_t kMaxConnections = 256;
  // A request's header comes at once from a real client; a silent connection is cut.
  static constexpr std::chrono::milliseconds kHeaderLimit{std::chrono::seconds(5)};
  // How long a kept-alive connection may wait for its next request.
  static constexpr std::chrono::milliseconds kIdleLimit{std::chrono::seconds(30)};
  // After a refusal, how long what the client still sends is thrown away before the close
  // (a refusal for the token or the origin closes at once instead).
  static constexpr std::chrono::milliseconds kLingerTime{std::chrono::seconds(1)};

  struct Settings {
    std::chrono::milliseconds keep_alive{std::chrono::seconds(15)};
    std::chrono::milliseconds retry{std::chrono::seconds(3)};
    std::size_t max_connections = kMaxConnections;
    std::chrono::milliseconds header_limit = kHeaderLimit;
    std::chrono::milliseconds idle_limit = kIdleLimit;
    std::size_t max_sessions = kMaxSessions;
    SessionClock::duration session_idle_limit = kSessionIdleLimit;
  };

  // Serves `listener` (already bound and listening, on a strand: its accepts and its close
  // run there) until stop(); `run_tool` runs each tools/call that passed the transport.
  HttpServer(boost::asio::ip::tcp::acceptor listener, std::uint16_t port,
             std::shared_ptr<TokenSlot> token, ToolRunner run_tool, Settings settings);
  ~HttpServer();

  // Accepts and serves until stopped; ends when every connection has ended. The text of
  // the failure that ended it by itself, if any.
  [[nodiscard]] boost::asio::awaitable<std::optional<std::string>> serve();
  // No new connection; sessions, streams and open connections end. Any thread.
  void stop();
  // Waits until serve() has ended, at most `limit`; true when it has.
  [[nodiscard]] boost::asio::awaitable<bool> wait_ended(std::chrono::milliseconds limit);
  // A stop that gives up waiting: every connection's task is cancelled at its wait, and
  // serve() ends without waiting for them. Any thread.
  void abort();

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  // The live sessions.
  [[nodiscard]] std::size_t session_count() const;
  // The listener's strand, where serve() runs.
  [[nodiscard]] boost::asio::any_io_executor executor() const;

  struct Shared;  // what the connections share; defined with them

 private:
  std::shared_ptr<Shared> shared_;
  std::uint16_t port_;
};

}  // namespace brivex::mcp
