#include "core/json_read.hpp"

namespace brivex::json_read {
namespace {

std::string kind_words(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean:
      return std::string{"boolean `"} + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string:
      return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace

bool nesting_within(std::string_view text, std::size_t max_depth) noexcept {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return true;
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + kind_words(value) + ", expected " + std::string{expected};
}

Expected<std::string, std::string> string(const Json& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Expected<bool, std::string> boolean(const Json& value) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Expected<std::uint64_t, std::string> unsigned_integer(const Json& value, std::uint64_t max,
                                                      std::string_view name) {
  if (!value.is_number_integer()) return fail(invalid_type(value, name));
  const bool in_range = value.is_number_unsigned()
                            ? value.get<std::uint64_t>() <= max
                            : value.get<std::int64_t>() >= 0 &&
                                  static_cast<std::uint64_t>(value.get<std::int64_t>()) <= max;
  if (!in_range) {
    return fail("invalid value: integer `" + value.dump() + "`, expected " + std::string{name});
  }
  return value.is_number_unsigned() ? value.get<std::uint64_t>()
                                    : static_cast<std::uint64_t>(value.get<std::int64_t>());
}

}  // namespace brivex::json_read
