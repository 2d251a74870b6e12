#include "core/fatal.hpp"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>

#include "platform/thread.hpp"

namespace brivex {

void fatal(std::string_view message, std::source_location where) noexcept {
  std::string line;
  try {
    // The path from the source tree's "src/" on, not the build machine's folders.
    std::string_view file = where.file_name();
    if (auto at = file.rfind("/src/"); at != std::string_view::npos) file.remove_prefix(at + 1);
    line = "brivex: fatal: thread '" + platform::current_thread_name() + "' at " +
           std::string{file} + ":" + std::to_string(where.line()) + ": ";
    line.append(message);
    for (char& c : line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    line += '\n';
  } catch (...) {
    line = "brivex: fatal\n";
  }
  // One write so that the line is never interleaved with another thread's output.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

void install_fatal_terminate_handler() noexcept {
  std::set_terminate([] {
    std::string what = "uncaught exception";
    if (auto current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        what += ": ";
        what += e.what();
      } catch (...) {
      }
    }
    fatal(what);
  });
}

}  // namespace brivex
