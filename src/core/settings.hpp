// settings.toml in the data folder: the `mcp` table of the local MCP server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/app_error.hpp"

namespace brivex {

inline constexpr std::uint16_t kDefaultMcpPort = 47615;

struct McpSettings {
  bool enabled = false;
  std::uint16_t port = kDefaultMcpPort;
  friend bool operator==(const McpSettings&, const McpSettings&) = default;
};

// A missing file gives the defaults. Unknown keys are ignored; a wrong kind, a port
// outside 0..65535 or any TOML fault gives Io "El archivo de ajustes está dañado: …".
// A port of 0 is returned as it is: callers apply their own rule.
[[nodiscard]] Result<McpSettings> load_settings(const std::filesystem::path& path);

// Exactly "[mcp]\n", the `enabled` line and the `port` line.
[[nodiscard]] std::string render_settings(const McpSettings& settings);

// Replaces the file through the atomic writer.
[[nodiscard]] Result<void> write_settings(const std::filesystem::path& path,
                                          const McpSettings& settings);

}  // namespace brivex
