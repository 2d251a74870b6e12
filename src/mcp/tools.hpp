// The tool bodies the local MCP server runs for the assistant.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "mcp/protocol.hpp"
#include "mcp/server_state.hpp"
#include "profiles/profile.hpp"

namespace brivex::mcp {

// Every profile of profiles.toml in file order; none (and one line on standard error) when
// the file cannot be read.
[[nodiscard]] std::optional<std::vector<profiles::Profile>> load_profiles_for_mcp(
    const std::filesystem::path& profiles_path);

// Whether the assistant's own connection to `name` is open. An ended one is removed from
// the connection map and the page is told it closed.
[[nodiscard]] bool check_mcp_connection(ToolContext& context, const std::string& name);

// The profiles the assistant may reach, with their connection flags.
[[nodiscard]] ToolResult list_servers(const std::shared_ptr<ToolContext>& context);

// Runs the body of a tools/call.
[[nodiscard]] boost::asio::awaitable<ToolOutcome> run_tool(std::shared_ptr<ToolContext> context,
                                                           ToolInvocation call);

}  // namespace brivex::mcp
