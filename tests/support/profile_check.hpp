// Profile helpers shared by the profile-store tests: a compact constructor, readable
// failure output, and the field-by-field comparison with what tomllib read from a file.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "profiles/profile.hpp"

namespace brivex::profiles {

// Lets GoogleTest print a Profile as its JSON form instead of raw bytes.
void PrintTo(const Profile& profile, std::ostream* out);

}  // namespace brivex::profiles

namespace brivex::test {

// The fields in declaration order; the optional ones default as a file without them reads.
[[nodiscard]] profiles::Profile make_profile(std::string name, std::string host, std::uint16_t port,
                                             std::string user,
                                             std::vector<std::string> services = {},
                                             bool mcp_enabled = false,
                                             std::optional<std::string> mcp_user = std::nullopt,
                                             bool allow_elevated = false);

// Checks that `document` (a profiles file as tomllib read it) holds exactly `expected`:
// the `profile` array in order, each entry with the written keys only and equal values,
// `mcp_user` present exactly when the profile has one.
void expect_document_holds(const nlohmann::json& document,
                           const std::vector<profiles::Profile>& expected);

// Two profiles the suites share: one with the defaults, one with every field set.
inline const profiles::Profile kWeb = make_profile("web", "web.example.com", 22, "root");
inline const profiles::Profile kDb =
    make_profile("db", "10.0.0.5", 2222, "admin", {"nginx.service", "ssh"}, true, "bot", true);

}  // namespace brivex::test
