// The page's connection and terminal commands.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>

#include "commands/arguments.hpp"
#include "ssh/known_hosts.hpp"
#include "ssh/session_manager.hpp"

namespace brivex::commands {

using Json = nlohmann::ordered_json;
using CommandResult = boost::asio::awaitable<Result<Json>>;

// A terminal's message in the page's form: {"type":"output","data":<the bytes in base64>},
// or {"type":"exit","kind":"finished"|"lost","reason":…}.
[[nodiscard]] Json terminal_event_json(const ssh::TerminalEvent& event);

// Host keys a refused connect parked until the user trusts them, by host and port.
struct PendingHostKeys {
  std::mutex mutex;
  std::unordered_map<std::string, ssh::HostKeyOutcome> keys;
};

CommandResult connect(shell::AppHandle app, std::string name, State<ssh::SessionManager> sessions,
                      State<PendingHostKeys> pending);
CommandResult trust_host_key(shell::AppHandle app, std::string name, std::string fingerprint,
                             State<PendingHostKeys> pending);
CommandResult open_terminal(shell::AppHandle app, std::string name, std::uint32_t cols,
                            std::uint32_t rows, shell::Channel on_event,
                            State<ssh::SessionManager> sessions);
CommandResult terminal_input(shell::AppHandle app, std::uint32_t id, std::string data,
                             State<ssh::SessionManager> sessions);
CommandResult terminal_resize(shell::AppHandle app, std::uint32_t id, std::uint32_t cols,
                              std::uint32_t rows, State<ssh::SessionManager> sessions);
CommandResult close_terminal(shell::AppHandle app, std::uint32_t id,
                             State<ssh::SessionManager> sessions);

}  // namespace brivex::commands
