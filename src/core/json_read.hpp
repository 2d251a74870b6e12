// Reading JSON that comes from outside (the page's messages, request bodies, the update
// manifest), and typed values out of it with faults described in words ("invalid type:
// floating point `80.5`, expected u32").
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace brivex::json_read {

using Json = nlohmann::ordered_json;

// Deeper than any document the program legitimately reads. Copying, dumping and comparing a
// value recurse once per level, so an outsider's document nested some ten thousand levels
// deep would otherwise overflow the stack of whichever thread touched it.
inline constexpr std::size_t kMaxDepth = 64;

// Whether the arrays and objects of `text` nest at most `max_depth` deep (counted outside
// strings: exact for every document the parser accepts). Linear, no recursion.
[[nodiscard]] bool nesting_within(std::string_view text, std::size_t max_depth) noexcept;

// Parses `text`; a malformed document, or one nested deeper than `max_depth`, gives a
// discarded value (`is_discarded()`), refused before any value is built.
template <class J = Json>
[[nodiscard]] J parse(std::string_view text, std::size_t max_depth = kMaxDepth) {
  if (!nesting_within(text, max_depth)) return J(J::value_t::discarded);
  return J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

// "invalid type: <kind of value>, expected <expected>"
[[nodiscard]] std::string invalid_type(const Json& value, std::string_view expected);

[[nodiscard]] Expected<std::string, std::string> string(const Json& value);
[[nodiscard]] Expected<bool, std::string> boolean(const Json& value);
// An integer from 0 to `max`; `name` is the type's name in messages ("u16", "u32", "u64").
[[nodiscard]] Expected<std::uint64_t, std::string> unsigned_integer(const Json& value,
                                                                    std::uint64_t max,
                                                                    std::string_view name);

}  // namespace brivex::json_read
