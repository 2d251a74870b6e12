// The last look at a batch the user approved: whether its profile, as profiles.toml holds
// it now, still lets it run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "profiles/profile.hpp"

namespace brivex::mcp {

// The assistant's login user for `profile`: its `mcp_user` trimmed when that is present and
// not blank, else its `user` unchanged.
[[nodiscard]] std::string mcp_login_user(const profiles::Profile& profile);

// Whether an approved batch may still run: the profile must still be open to the assistant
// with the same login user, and still allow elevation when that was asked. The refusal's
// text otherwise. Reads `profiles_path` afresh.
[[nodiscard]] std::optional<std::string> recheck_after_approval(
    const std::filesystem::path& profiles_path, const std::string& profile,
    const std::string& login_user, bool elevated);

}  // namespace brivex::mcp
