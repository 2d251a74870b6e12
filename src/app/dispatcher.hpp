// The command dispatcher: one table from a command's name to the reading of its arguments
// and its body. Two commands are answered on the main thread; every other one runs as a
// task on the shared runtime, reads its arguments there and answers once.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"
#include "shell/shell.hpp"

namespace brivex::app {

// {"kind", "message"[, "fingerprint"]} in that order.
[[nodiscard]] nlohmann::ordered_json serialize_command_error(const AppError& error);

// Takes a page's call, or gives it back when no command has that exact name.
[[nodiscard]] bool invoke_handler(shell::Invoke& invoke);

// A command as the page calls it: its name and the keys of its call's arguments, in the
// order the body takes them (state objects and the arrival are no arguments).
struct CommandKeys {
  std::string_view name;
  std::vector<std::string_view> keys;
};
// Every command of the table but the test builds' own, in the table's order.
[[nodiscard]] std::vector<CommandKeys> command_keys();

}  // namespace brivex::app
