#include "mcp/tools.hpp"

#include <unistd.h>

#include "profiles/store.hpp"
#include "ssh/session_manager.hpp"

namespace brivex::mcp {

std::optional<std::vector<profiles::Profile>> load_profiles_for_mcp(
    const std::filesystem::path& path) {
  auto profiles = profiles::parse_profiles(path);
  if (profiles) return std::move(*profiles);
  const std::string line =
      "brivex: no se pudieron leer los perfiles para el MCP: " + profiles.error().message() + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return std::nullopt;
}

bool check_mcp_connection(ToolContext& context, const std::string& name) {
  if (!context.sessions) return false;
  switch (context.sessions->find_connection(name, true).kind) {
    case ssh::ConnectionLookup::Kind::Live: return true;
    case ssh::ConnectionLookup::Kind::Ended:
      // find_connection took the ended entry out of the map.
      context.send_event(ConnectionEvent{name, false});
      return false;
    case ssh::ConnectionLookup::Kind::Absent: break;
  }
  return false;
}

ToolResult list_servers(const std::shared_ptr<ToolContext>& context) {
  auto call = ToolCall::open(context->audit, "list_servers", std::nullopt, nlohmann::json::object(),
                             "servers");
  const auto profiles = load_profiles_for_mcp(context->profiles_path);
  if (!profiles) {
    ToolResult result{"server list unavailable", true};
    write_audit_record(std::move(call),
                       CallOutcome{result.text, {}, std::nullopt, 0, AuditOutcome::Error});
    return result;
  }
  // nlohmann::json keeps its members sorted: "connected" before "name".
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& profile : *profiles) {
    if (!profile.mcp_enabled) continue;
    nlohmann::json entry = nlohmann::json::object();
    entry["connected"] = check_mcp_connection(*context, profile.name);
    entry["name"] = profile.name;
    entries.push_back(std::move(entry));
  }
  ToolResult result{entries.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), false};
  write_audit_record(
      std::move(call),
      CallOutcome{
          std::to_string(entries.size()) + " servers", {}, std::nullopt, 0, AuditOutcome::Ok});
  return result;
}

boost::asio::awaitable<ToolOutcome> run_tool(std::shared_ptr<ToolContext> context,
                                             ToolInvocation call) {
  switch (call.tool) {
    case Tool::kListServers: co_return list_servers(context);
    case Tool::kGetMetrics:
    case Tool::kServiceStatus:
    case Tool::kRunCommand: break;
  }
  co_return ToolResult{"this tool is not available in this version of Brivex", true};
}

}  // namespace brivex::mcp
