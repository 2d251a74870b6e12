// The program's own start-up work, run once on the main thread when both windows exist.
#pragma once

#include "core/app_error.hpp"
#include "shell/shell.hpp"

namespace brivex::app {

[[nodiscard]] Result<void> setup_hook(const shell::AppHandle& app);

}  // namespace brivex::app
