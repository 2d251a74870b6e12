// What both programs' start-up needs of the system: a flag of the command line, and the
// short-lived thread of a given stack their configuration is built on.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace brivex::platform {

// Whether one of argv[1..argc) is exactly `flag`.
[[nodiscard]] bool has_argument(int argc, char** argv, std::string_view flag);

// Runs `job` on a new thread named `name` with a stack of `stack_bytes` and waits for it to
// end. 0, or the system's error number when the thread could not be created.
[[nodiscard]] int run_on_own_thread(std::size_t stack_bytes, std::string_view name,
                                    const std::function<void()>& job);

}  // namespace brivex::platform
