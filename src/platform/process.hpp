// The running process: its command line, and the settings test builds take from the
// environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivex::platform {

// The process's command-line arguments, the program path first.
[[nodiscard]] std::vector<std::string> command_line();

// Test builds only: the value of BRIVEX_TEST_<name>, when set and not empty.
[[nodiscard]] std::optional<std::string> test_setting(std::string_view name);

}  // namespace brivex::platform
