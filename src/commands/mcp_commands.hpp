// The page's commands for the local MCP server.
#pragma once

#include "commands/connection_commands.hpp"
#include "mcp/server.hpp"

namespace brivex::commands {

CommandResult mcp_status(shell::AppHandle app, State<mcp::McpServer> mcp);
CommandResult mcp_set_enabled(shell::AppHandle app, bool enabled, std::uint16_t port,
                              State<mcp::McpServer> mcp);
CommandResult mcp_set_auto_approve(shell::AppHandle app, bool enabled, State<mcp::McpServer> mcp);
CommandResult mcp_regenerate_token(shell::AppHandle app, State<mcp::McpServer> mcp);
// The user's answer to approval `id`.
CommandResult mcp_answer(shell::AppHandle app, std::uint64_t id, bool approved,
                         std::optional<std::string> reason, State<mcp::McpServer> mcp);
// Installs the page's channel as the one that receives the bridge's events.
CommandResult mcp_subscribe(shell::AppHandle app, shell::Channel on_event,
                            State<mcp::McpServer> mcp);

}  // namespace brivex::commands
