// Semantic versions as the update manifest gives them.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivex::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty for a release
  // Build metadata is read and ignored: it takes no part in precedence.
};

// MAJOR.MINOR.PATCH[-PRE][+BUILD]; leading "v" characters are ignored. Empty when the text
// is not a semantic version.
[[nodiscard]] std::optional<Version> parse_version(std::string_view text);

// Semantic-version precedence.
[[nodiscard]] std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace brivex::updater
