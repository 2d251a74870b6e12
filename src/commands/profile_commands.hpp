// The page's profile commands (list, save, delete) and the disconnect of one profile.
#pragma once

#include <optional>
#include <string>

#include "commands/connection_commands.hpp"
#include "mcp/server.hpp"
#include "telemetry/sampler.hpp"

namespace brivex::commands {

CommandResult list_profiles(shell::AppHandle app);
// Creates (`original_name` none) or edits the profile; answers the whole list as written.
CommandResult save_profile(shell::AppHandle app, profiles::Profile profile,
                           std::optional<std::string> original_name,
                           State<ssh::SessionManager> sessions, State<mcp::McpServer> mcp);
// Ends everything that runs under `name`, then removes it from the file.
CommandResult delete_profile(shell::AppHandle app, std::string name, Arrival arrival,
                             State<ssh::SessionManager> sessions,
                             State<telemetry::TelemetryManager> telemetry,
                             State<mcp::McpServer> mcp);
CommandResult disconnect(shell::AppHandle app, std::string name, Arrival arrival,
                         State<ssh::SessionManager> sessions,
                         State<telemetry::TelemetryManager> telemetry, State<mcp::McpServer> mcp);

// Closes the profile's terminals, then its user's and its assistant's connections. Never
// fails; the two maps are never locked together.
void disconnect_profile(ssh::SessionManager& sessions, const std::string& name);

}  // namespace brivex::commands
