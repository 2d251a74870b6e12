// The command dispatcher: one table from a command's name to the reading of its arguments
// and its body. Two commands are answered on the main thread; every other one runs as a
// task on the shared runtime, reads its arguments there and answers once.
#pragma once

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "shell/shell.hpp"

namespace brivex::app {

// {"kind", "message"[, "fingerprint"]} in that order.
[[nodiscard]] nlohmann::ordered_json serialize_command_error(const AppError& error);

// Takes a page's call, or gives it back when no command has that exact name.
[[nodiscard]] bool invoke_handler(shell::Invoke& invoke);

}  // namespace brivex::app
