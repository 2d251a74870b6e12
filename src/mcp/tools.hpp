// The tool bodies the local MCP server runs for the assistant, chosen by the tool a
// tools/call names: the read-only tools (read_tools.hpp) and run_command (run_command.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "core/cancel.hpp"
#include "mcp/protocol.hpp"
#include "mcp/server_state.hpp"

namespace brivex::mcp {

// Runs the body of a tools/call; `cancel` (never null) fires when the request is cancelled.
[[nodiscard]] boost::asio::awaitable<ToolOutcome> run_tool(std::shared_ptr<ToolContext> context,
                                                           ToolInvocation call,
                                                           std::shared_ptr<CancelToken> cancel);

}  // namespace brivex::mcp
