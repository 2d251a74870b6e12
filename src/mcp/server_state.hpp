// The assistant bridge's records that start-up builds: the tool context and the server's
// state object. The server itself joins later; for now it keeps the error start-up records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace brivex::mcp {

struct ToolContext {
  std::filesystem::path profiles_path;
  std::filesystem::path known_hosts_path;
  std::filesystem::path audit_dir;
};

struct ServerError {
  std::uint16_t port = 0;
  std::string text;
};

class McpServer {
 public:
  McpServer(std::filesystem::path token_path, std::shared_ptr<ToolContext> tools)
      : token_path_(std::move(token_path)), tools_(std::move(tools)) {}

  // Keeps `text` as the server's error, with the port it was about.
  void record_error(std::uint16_t port, std::string text) {
    std::lock_guard lock{mutex_};
    error_ = ServerError{port, std::move(text)};
  }
  [[nodiscard]] std::optional<ServerError> error() const {
    std::lock_guard lock{mutex_};
    return error_;
  }
  [[nodiscard]] const std::filesystem::path& token_path() const { return token_path_; }
  [[nodiscard]] const std::shared_ptr<ToolContext>& tools() const { return tools_; }

 private:
  std::filesystem::path token_path_;
  std::shared_ptr<ToolContext> tools_;
  mutable std::mutex mutex_;
  std::optional<ServerError> error_;
};

}  // namespace brivex::mcp
