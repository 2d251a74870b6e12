// A server profile and its two forms: the page's JSON and profiles.toml.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace brivex::profiles {

struct Profile {
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::vector<std::string> services;
  bool mcp_enabled = false;
  std::optional<std::string> mcp_user;
  bool allow_elevated = false;

  friend bool operator==(const Profile&, const Profile&) = default;
};

// {"name","host","port","user","services","mcp_enabled","mcp_user"|null,"allow_elevated"}
[[nodiscard]] nlohmann::ordered_json to_json(const Profile& profile);
[[nodiscard]] nlohmann::ordered_json to_json(const std::vector<Profile>& profiles);

// The page's `profile` argument: name, host, port (0..65535) and user required; the rest
// optional; other keys ignored. A fault is described in words for the bridge's error.
[[nodiscard]] Expected<Profile, std::string> profile_from_json(const nlohmann::ordered_json& value);

}  // namespace brivex::profiles
