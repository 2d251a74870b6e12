// The four tools the bridge offers the assistant: their definitions as tools/list shows
// them (name, description, input schema) and the reading of a tools/call request's
// `arguments` object into each tool's argument record.
//
// The descriptions and schemas are the only documentation of the tools the assistant
// receives; their wording and their bytes are part of the contract.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace brivex::mcp {

using Json = nlohmann::ordered_json;

enum class Tool : std::uint8_t { kListServers, kGetMetrics, kServiceStatus, kRunCommand };

// "list_servers", "get_metrics", "service_status" or "run_command".
[[nodiscard]] std::string_view tool_name(Tool tool) noexcept;

// The tool whose name is exactly `name` (bytes compared, nothing trimmed, case kept).
[[nodiscard]] std::optional<Tool> find_tool(std::string_view name) noexcept;

struct ToolDefinition {
  Tool tool;
  std::string_view name;
  std::string_view description;
  // Members in ascending byte order at every level.
  Json input_schema;
};

// The catalogue in its building order: list_servers, get_metrics, service_status,
// run_command. Built once, immutable afterwards; safe to read from any thread.
[[nodiscard]] const std::vector<ToolDefinition>& tool_catalogue();

// The `tools` member of a tools/list result: every definition as the object
// {name, description, inputSchema}, sorted by name bytes.
[[nodiscard]] Json listed_tools();

// Argument records. JSON member names are the field names.
struct NoArgs {
  friend bool operator==(const NoArgs&, const NoArgs&) = default;
};

struct ServerArgs {
  std::string server;
  friend bool operator==(const ServerArgs&, const ServerArgs&) = default;
};

struct ServiceArgs {
  std::string server;
  std::string unit;
  friend bool operator==(const ServiceArgs&, const ServiceArgs&) = default;
};

// The limits named in the description (1 to 10 commands, 1 to 600 seconds, sudo only where
// allowed) are the tool body's to enforce; the record takes any value of its types.
struct RunArgs {
  std::string server;
  std::vector<std::string> commands;
  std::optional<bool> elevated;
  std::optional<std::string> cwd;
  std::optional<std::uint32_t> timeout_secs;
  friend bool operator==(const RunArgs&, const RunArgs&) = default;
};

// list_servers takes NoArgs, get_metrics ServerArgs, service_status ServiceArgs and
// run_command RunArgs.
using ToolArgs = std::variant<NoArgs, ServerArgs, ServiceArgs, RunArgs>;

// Reads a tools/call request's `arguments` (an object; null when the request has none,
// which counts as an empty object) into `tool`'s record. Members are visited in ascending
// byte order of their names and unknown members are skipped unread; the first refused
// member, else the first missing required field, ends the reading with the reader's text:
//   invalid type: string "true", expected a boolean
//   invalid value: integer `-1`, expected u32
//   missing field `server`
// list_servers reads nothing and never fails.
[[nodiscard]] Expected<ToolArgs, std::string> read_arguments(Tool tool, const Json& arguments);

}  // namespace brivex::mcp
