// A fatal error ends the process at once: one line on standard error with the thread's
// name, the source location and the message, then abort(). Nothing is unwound.
#pragma once

#include <source_location>
#include <string_view>

namespace brivex {

[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current()) noexcept;

// Makes an exception that escapes a thread (std::terminate) fatal too.
void install_fatal_terminate_handler() noexcept;

}  // namespace brivex
