// Reading typed values out of JSON the page sent, with faults described in words
// ("invalid type: floating point `80.5`, expected u32").
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace brivex::json_read {

using Json = nlohmann::ordered_json;

// "invalid type: <kind of value>, expected <expected>"
[[nodiscard]] std::string invalid_type(const Json& value, std::string_view expected);

[[nodiscard]] Expected<std::string, std::string> string(const Json& value);
[[nodiscard]] Expected<bool, std::string> boolean(const Json& value);
// An integer from 0 to `max`; `name` is the type's name in messages ("u16", "u32", "u64").
[[nodiscard]] Expected<std::uint64_t, std::string> unsigned_integer(const Json& value,
                                                                    std::uint64_t max,
                                                                    std::string_view name);

}  // namespace brivex::json_read
