#include "platform/process.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace brivex::platform {

std::vector<std::string> command_line() {
  std::ifstream file{"/proc/self/cmdline", std::ios::binary};
  const std::string all{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < all.size()) {
    const auto end = all.find('\0', start);
    arguments.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return arguments;
}

std::optional<std::string> test_setting(std::string_view name) {
  const std::string variable = "BRIVEX_TEST_" + std::string(name);
  const char* value = std::getenv(variable.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string{value};
}

}  // namespace brivex::platform
