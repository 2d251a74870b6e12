#include "commands/mcp_commands.hpp"

#include "core/data_dir.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "mcp/approvals.hpp"
#include "shell/notify.hpp"

namespace brivex::commands {
namespace {

Result<Json> status_json(const mcp::McpServer& server) {
  auto status = server.status();
  if (!status) return fail(status.error());
  return Json(mcp::to_json(*status));
}

}  // namespace

CommandResult mcp_status(shell::AppHandle, State<mcp::McpServer> mcp) {
  co_return status_json(*mcp);
}

CommandResult mcp_set_enabled(shell::AppHandle, bool enabled, std::uint16_t port,
                              State<mcp::McpServer> mcp) {
  if (port == 0) co_return fail(AppError::io("El puerto debe estar entre 1 y 65535"));
  auto folder = data_dir();
  if (!folder) co_return fail(folder.error());
  if (auto written = write_settings(*folder / "settings.toml", McpSettings{enabled, port});
      !written) {
    co_return fail(written.error());
  }
  if (enabled) {
    (void)co_await mcp->start(port);  // a failure is recorded as the server's error
  } else {
    co_await mcp->lock().acquire();
    co_await mcp->stop_locked();
    mcp->lock().release();
  }
  co_return status_json(*mcp);
}

CommandResult mcp_set_auto_approve(shell::AppHandle, bool enabled, State<mcp::McpServer> mcp) {
  mcp->context()->approvals.set_auto_approve(enabled);
  co_return status_json(*mcp);
}

CommandResult mcp_regenerate_token(shell::AppHandle, State<mcp::McpServer> mcp) {
  co_await mcp->lock().acquire();
  auto token = mcp::generate_token(mcp->token_path());
  if (!token) {
    mcp->lock().release();
    co_return fail(token.error());
  }
  mcp->set_token(*token);
  std::optional<std::uint16_t> running;
  {
    std::lock_guard lock{mcp->runtime()->mutex};
    if (mcp->runtime()->serving) running = mcp->runtime()->port;
  }
  if (running) {
    co_await mcp->stop_locked();
    auto started = co_await mcp->start_locked(*running);
    if (!started) {
      mcp->lock().release();
      co_return fail(started.error());
    }
  }
  mcp->lock().release();
  co_return status_json(*mcp);
}

CommandResult mcp_answer(shell::AppHandle, std::uint64_t id, bool approved,
                         std::optional<std::string> reason, State<mcp::McpServer> mcp) {
  mcp::answer(*mcp->context(), id, approved, std::move(reason));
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
  mcp->context()->subscribe(std::move(forward));
  co_return Json();
}

}  // namespace brivex::commands
