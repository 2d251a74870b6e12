#include "mcp/catalogue.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "core/json_read.hpp"

namespace brivex::mcp {
namespace {

constexpr std::string_view kMetaSchema = "https://json-schema.org/draft/2020-12/schema";

constexpr std::string_view kServerText = "Server name as returned by list_servers";

struct Entry {
  Tool tool;
  std::string_view name;
  std::string_view description;
};

// The building order of the catalogue.
constexpr std::array<Entry, 4> kEntries = {{
    {Tool::kListServers, "list_servers",
     "List the servers Brivex lets Claude use, with whether Claude's SSH connection to each is "
     "open."},
    {Tool::kGetMetrics, "get_metrics",
     "Read a one-off snapshot of a server's memory, disk, load, uptime and watched services. "
     "cpuPercent is always null (it needs two samples). No approval needed."},
    {Tool::kServiceStatus, "service_status",
     "Show whether a systemd unit is active and its last 20 journal lines. No approval needed."},
    {Tool::kRunCommand, "run_command",
     "Run shell commands on a server. Every call waits for human approval in Brivex. Commands "
     "run without a TTY and with stdin closed; pass -y / --non-interactive flags. Batch related "
     "commands (max 10) in one call. Stops at the first command that does not exit with 0."},
}};

// Schema objects are written member by member in ascending byte order of the names.

Json text_property(std::string_view description) {
  Json p = Json::object();
  p["description"] = description;
  p["type"] = "string";
  return p;
}

Json text_list_property(std::string_view description) {
  Json p = Json::object();
  p["description"] = description;
  p["items"] = Json::object({{"type", "string"}});
  p["type"] = "array";
  return p;
}

Json nullable_property(std::string_view description, std::string_view type) {
  Json p = Json::object();
  p["description"] = description;
  p["type"] = Json::array({type, "null"});
  return p;
}

Json nullable_u32_property(std::string_view description) {
  Json p = Json::object();
  p["description"] = description;
  p["format"] = "uint32";
  p["minimum"] = 0;
  p["type"] = Json::array({"integer", "null"});
  return p;
}

Json record_schema(Json properties, Json required) {
  Json s = Json::object();
  s["$schema"] = kMetaSchema;
  s["properties"] = std::move(properties);
  s["required"] = std::move(required);
  s["type"] = "object";
  return s;
}

Json empty_arguments_schema() {
  Json s = Json::object();
  s["properties"] = Json::object();
  s["type"] = "object";
  return s;
}

Json server_args_schema() {
  Json properties = Json::object();
  properties["server"] = text_property(kServerText);
  return record_schema(std::move(properties), Json::array({"server"}));
}

Json service_args_schema() {
  Json properties = Json::object();
  properties["server"] = text_property(kServerText);
  properties["unit"] = text_property("systemd unit name, e.g. nginx or nginx.service");
  return record_schema(std::move(properties), Json::array({"server", "unit"}));
}

Json run_args_schema() {
  Json properties = Json::object();
  properties["commands"] = text_list_property("Shell commands to run in order (1 to 10)");
  properties["cwd"] = nullable_property("Working directory for every command", "string");
  properties["elevated"] =
      nullable_property("Run with sudo; only if the server allows it", "boolean");
  properties["server"] = text_property(kServerText);
  properties["timeout_secs"] =
      nullable_u32_property("Timeout per command in seconds (default 120, max 600)");
  return record_schema(std::move(properties), Json::array({"server", "commands"}));
}

Json input_schema(Tool tool) {
  switch (tool) {
    case Tool::kListServers: return empty_arguments_schema();
    case Tool::kGetMetrics: return server_args_schema();
    case Tool::kServiceStatus: return service_args_schema();
    case Tool::kRunCommand: return run_args_schema();
  }
  return empty_arguments_schema();
}

// ---- Reading the arguments -------------------------------------------------------------

template <class T>
using Read = Expected<T, std::string>;

const Json* member(const Json& arguments, const char* name) {
  if (!arguments.is_object()) return nullptr;
  const auto it = arguments.find(name);
  return it == arguments.end() ? nullptr : &*it;
}

std::string missing_field(std::string_view name) {
  return "missing field `" + std::string{name} + "`";
}

Read<std::vector<std::string>> text_list(const Json& value) {
  if (!value.is_array()) return fail(json_read::invalid_type(value, "a sequence"));
  std::vector<std::string> texts;
  texts.reserve(value.size());
  for (const Json& element : value) {
    auto text = json_read::string(element);
    if (!text) return fail(std::move(text).error());
    texts.push_back(std::move(text).value());
  }
  return texts;
}

template <class T, class Reader>
Read<std::optional<T>> optional(const Json& value, Reader read) {
  if (value.is_null()) return std::optional<T>{};
  auto inner = read(value);
  if (!inner) return fail(std::move(inner).error());
  return std::optional<T>{static_cast<T>(std::move(inner).value())};
}

Read<std::optional<std::uint32_t>> optional_u32(const Json& value) {
  return optional<std::uint32_t>(value, [](const Json& v) {
    return json_read::unsigned_integer(v, std::numeric_limits<std::uint32_t>::max(), "u32");
  });
}

// Each reader takes the fields in ascending byte order of their names; the missing
// required fields are reported afterwards, in declaration order.

Read<ToolArgs> read_server_args(const Json& arguments) {
  ServerArgs args;
  const Json* server = member(arguments, "server");
  if (server != nullptr) {
    auto text = json_read::string(*server);
    if (!text) return fail(std::move(text).error());
    args.server = std::move(text).value();
  }
  if (server == nullptr) return fail(missing_field("server"));
  return ToolArgs{std::move(args)};
}

Read<ToolArgs> read_service_args(const Json& arguments) {
  ServiceArgs args;
  const Json* server = member(arguments, "server");
  const Json* unit = member(arguments, "unit");
  if (server != nullptr) {
    auto text = json_read::string(*server);
    if (!text) return fail(std::move(text).error());
    args.server = std::move(text).value();
  }
  if (unit != nullptr) {
    auto text = json_read::string(*unit);
    if (!text) return fail(std::move(text).error());
    args.unit = std::move(text).value();
  }
  if (server == nullptr) return fail(missing_field("server"));
  if (unit == nullptr) return fail(missing_field("unit"));
  return ToolArgs{std::move(args)};
}

Read<ToolArgs> read_run_args(const Json& arguments) {
  RunArgs args;
  const Json* commands = member(arguments, "commands");
  const Json* server = member(arguments, "server");
  if (commands != nullptr) {
    auto list = text_list(*commands);
    if (!list) return fail(std::move(list).error());
    args.commands = std::move(list).value();
  }
  if (const Json* cwd = member(arguments, "cwd")) {
    auto text = optional<std::string>(*cwd, json_read::string);
    if (!text) return fail(std::move(text).error());
    args.cwd = std::move(text).value();
  }
  if (const Json* elevated = member(arguments, "elevated")) {
    auto flag = optional<bool>(*elevated, json_read::boolean);
    if (!flag) return fail(std::move(flag).error());
    args.elevated = flag.value();
  }
  if (server != nullptr) {
    auto text = json_read::string(*server);
    if (!text) return fail(std::move(text).error());
    args.server = std::move(text).value();
  }
  if (const Json* timeout = member(arguments, "timeout_secs")) {
    auto secs = optional_u32(*timeout);
    if (!secs) return fail(std::move(secs).error());
    args.timeout_secs = secs.value();
  }
  if (server == nullptr) return fail(missing_field("server"));
  if (commands == nullptr) return fail(missing_field("commands"));
  return ToolArgs{std::move(args)};
}

}  // namespace

std::string_view tool_name(Tool tool) noexcept {
  for (const Entry& entry : kEntries) {
    if (entry.tool == tool) return entry.name;
  }
  return {};
}

std::optional<Tool> find_tool(std::string_view name) noexcept {
  for (const Entry& entry : kEntries) {
    if (entry.name == name) return entry.tool;
  }
  return std::nullopt;
}

const std::vector<ToolDefinition>& tool_catalogue() {
  static const std::vector<ToolDefinition> catalogue = [] {
    std::vector<ToolDefinition> tools;
    tools.reserve(kEntries.size());
    for (const Entry& entry : kEntries) {
      tools.push_back({entry.tool, entry.name, entry.description, input_schema(entry.tool)});
    }
    return tools;
  }();
  return catalogue;
}

Json listed_tools() {
  std::vector<const ToolDefinition*> sorted;
  for (const ToolDefinition& definition : tool_catalogue()) sorted.push_back(&definition);
  std::sort(sorted.begin(), sorted.end(),
            [](const ToolDefinition* a, const ToolDefinition* b) { return a->name < b->name; });
  Json tools = Json::array();
  for (const ToolDefinition* definition : sorted) {
    Json tool = Json::object();
    tool["name"] = definition->name;
    tool["description"] = definition->description;
    tool["inputSchema"] = definition->input_schema;
    tools.push_back(std::move(tool));
  }
  return tools;
}

Expected<ToolArgs, std::string> read_arguments(Tool tool, const Json& arguments) {
  switch (tool) {
    case Tool::kListServers: return ToolArgs{NoArgs{}};
    case Tool::kGetMetrics: return read_server_args(arguments);
    case Tool::kServiceStatus: return read_service_args(arguments);
    case Tool::kRunCommand: return read_run_args(arguments);
  }
  return ToolArgs{NoArgs{}};
}

}  // namespace brivex::mcp
