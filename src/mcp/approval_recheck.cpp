#include "mcp/approval_recheck.hpp"

#include <unistd.h>

#include "core/unicode.hpp"
#include "profiles/store.hpp"

namespace brivex::mcp {

std::string mcp_login_user(const profiles::Profile& profile) {
  if (profile.mcp_user && !is_blank(*profile.mcp_user)) {
    return std::string{trim(*profile.mcp_user)};
  }
  return profile.user;
}

std::optional<std::string> recheck_after_approval(const std::filesystem::path& profiles_path,
                                                  const std::string& profile,
                                                  const std::string& login_user, bool elevated) {
  const auto profiles = profiles::parse_profiles(profiles_path);
  if (!profiles) {
    const std::string line =
        "brivex: no se pudieron leer los perfiles para el MCP: " + profiles.error().message() +
        "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
  const profiles::Profile* found = nullptr;
  if (profiles) {
    for (const auto& candidate : *profiles) {
      if (candidate.name == profile) {
        found = &candidate;
        break;
      }
    }
  }
  if (found == nullptr || !found->mcp_enabled) {
    return "not run: the server is no longer available to Claude (its settings changed)";
  }
  if (mcp_login_user(*found) != login_user) {
    return "not run: Claude's login user for this server changed";
  }
  if (elevated && !found->allow_elevated) {
    return "not run: elevated commands are no longer allowed on this server";
  }
  return std::nullopt;
}

}  // namespace brivex::mcp
