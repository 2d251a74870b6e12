// The page's telemetry commands.
#pragma once

#include "commands/connection_commands.hpp"
#include "telemetry/sampler.hpp"

namespace brivex::commands {

CommandResult start_telemetry(shell::AppHandle app, std::string name, shell::Channel on_event,
                              Arrival arrival, State<ssh::SessionManager> sessions,
                              State<telemetry::TelemetryManager> telemetry);
CommandResult stop_telemetry(shell::AppHandle app, std::string name, Arrival arrival,
                             State<telemetry::TelemetryManager> telemetry);

}  // namespace brivex::commands
