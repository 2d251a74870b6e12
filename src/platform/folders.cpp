#include "platform/folders.hpp"

#include <cstdlib>

namespace brivex::platform {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path p{value};
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> xdg_or_home(const char* name, const char* below_home) {
  if (auto p = absolute_env(name)) return p;
  if (auto home = profile_folder()) return *home / below_home;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> profile_folder() { return absolute_env("HOME"); }

std::optional<std::filesystem::path> roaming_folder() {
  return xdg_or_home("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> local_folder() {
  return xdg_or_home("XDG_DATA_HOME", ".local/share");
}

std::filesystem::path temp_folder() {
  if (auto p = absolute_env("TMPDIR")) return *p;
  return "/tmp";
}

std::optional<std::filesystem::path> agent_socket_path() {
  const char* value = std::getenv("SSH_AUTH_SOCK");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path{value};
}

}  // namespace brivex::platform
