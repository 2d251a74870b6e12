// The local MCP server's lifecycle: start on a loopback port, stop, record an error, and
// the status the page's commands answer with.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "mcp/server_state.hpp"
#include "mcp/token.hpp"

namespace brivex::mcp {

class HttpServer;

// The server's run state.
struct ServerRuntime {
  std::mutex mutex;
  std::optional<std::string> last_error;
  std::uint64_t generation = 0;
  std::shared_ptr<HttpServer> serving;  // present exactly while a server is registered
  std::uint16_t port = 0;
};

// What the page's MCP commands answer with.
struct McpStatus {
  bool enabled = false;
  std::uint16_t port = 0;
  bool running = false;
  std::optional<std::string> error;
  std::string token;
  std::string add_command;
  bool auto_approve = false;
};
[[nodiscard]] nlohmann::ordered_json to_json(const McpStatus& status);

// One lock holding no data, taken across waits, first come first served.
class AsyncLock {
 public:
  explicit AsyncLock(const boost::asio::any_io_executor& executor);
  [[nodiscard]] boost::asio::awaitable<void> acquire();
  void release();

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> permits_;
};

class McpServer {
 public:
  McpServer(std::filesystem::path token_path, std::shared_ptr<ToolContext> context);
  ~McpServer();

  // Takes the lock, starts on `port` (nothing when already serving there), releases it.
  [[nodiscard]] boost::asio::awaitable<Result<void>> start(std::uint16_t port);
  // The same work for a caller holding `lock()`.
  [[nodiscard]] boost::asio::awaitable<Result<void>> start_locked(std::uint16_t port);
  [[nodiscard]] boost::asio::awaitable<void> stop_locked();
  [[nodiscard]] AsyncLock& lock() noexcept { return lock_; }

  // Keeps `text` as the last error and tells the page the server is not running on `port`.
  void record_error(std::uint16_t port, std::string text);
  bool send_event(McpEvent event) { return context_->send_event(std::move(event)); }
  void set_token(std::string token) { token_slot_->set(std::move(token)); }

  // settings.toml, the token file (made or replaced when missing or invalid), the run state.
  [[nodiscard]] Result<McpStatus> status() const;

  [[nodiscard]] const std::filesystem::path& token_path() const noexcept { return token_path_; }
  [[nodiscard]] const std::shared_ptr<ToolContext>& context() const noexcept { return context_; }
  [[nodiscard]] const std::shared_ptr<ServerRuntime>& runtime() const noexcept { return runtime_; }
  [[nodiscard]] std::optional<std::string> error() const;

 private:
  std::filesystem::path token_path_;
  std::shared_ptr<ToolContext> context_;
  std::shared_ptr<TokenSlot> token_slot_;
  std::shared_ptr<ServerRuntime> runtime_;
  AsyncLock lock_;
};

}  // namespace brivex::mcp
