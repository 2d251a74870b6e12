#include "commands/mcp_commands.hpp"

#include "shell/notify.hpp"

namespace brivex::commands {
namespace {

Result<Json> status_json(const mcp::McpServer& server) {
  return server.status().transform(
      [](const mcp::McpStatus& status) { return Json(to_json(status)); });
}

}  // namespace

CommandResult mcp_status(shell::AppHandle, State<mcp::McpServer> mcp) {
  co_return status_json(*mcp);
}

CommandResult mcp_set_enabled(shell::AppHandle, bool enabled, std::uint16_t port,
                              State<mcp::McpServer> mcp) {
  auto changed = co_await mcp->set_enabled(enabled, port);
  co_return changed.and_then([&] { return status_json(*mcp); });
}

CommandResult mcp_set_auto_approve(shell::AppHandle, bool enabled, State<mcp::McpServer> mcp) {
  mcp->set_auto_approve(enabled);
  co_return status_json(*mcp);
}

CommandResult mcp_regenerate_token(shell::AppHandle, State<mcp::McpServer> mcp) {
  auto regenerated = co_await mcp->regenerate_token();
  co_return regenerated.and_then([&] { return status_json(*mcp); });
}

CommandResult mcp_answer(shell::AppHandle, std::uint64_t id, bool approved,
                         std::optional<std::string> reason, State<mcp::McpServer> mcp) {
  mcp->answer(id, approved, std::move(reason));
  co_return Json();
}

CommandResult mcp_subscribe(shell::AppHandle app, shell::Channel on_event,
                            State<mcp::McpServer> mcp) {
  auto forward = [app, on_event](mcp::McpEvent event) {
    if (const auto* request = std::get_if<mcp::ApprovalRequestedEvent>(&event);
        request != nullptr && !request->automatic) {
      shell::show_notification_detached("Claude pide ejecutar en " + request->profile);
    }
    return on_event.send(mcp::to_json(event));
  };
  mcp->subscribe(std::move(forward));
  co_return Json();
}

}  // namespace brivex::commands
