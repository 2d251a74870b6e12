#include "profiles/profile.hpp"

namespace brivex::profiles {
namespace {

using nlohmann::json;

std::string json_kind(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean:
      return std::string{"boolean `"} + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid(const json& v, std::string_view expected) {
  return "invalid type: " + json_kind(v) + ", expected " + std::string{expected};
}

Expected<std::string, std::string> read_string(const json& v) {
  if (!v.is_string()) return fail(invalid(v, "a string"));
  return v.get<std::string>();
}

}  // namespace

nlohmann::ordered_json to_json(const Profile& p) {
  nlohmann::ordered_json out;
  out["name"] = p.name;
  out["host"] = p.host;
  out["port"] = p.port;
  out["user"] = p.user;
  out["services"] = p.services;
  out["mcp_enabled"] = p.mcp_enabled;
  out["mcp_user"] = p.mcp_user ? nlohmann::ordered_json(*p.mcp_user) : nlohmann::ordered_json();
  out["allow_elevated"] = p.allow_elevated;
  return out;
}

nlohmann::ordered_json to_json(const std::vector<Profile>& profiles) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& p : profiles) out.push_back(to_json(p));
  return out;
}

Expected<Profile, std::string> profile_from_json(const json& value) {
  if (!value.is_object()) return fail(invalid(value, "struct Profile"));
  Profile p;
  auto field = [&](const char* key) -> const json* {
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  };
  for (const char* key : {"name", "host", "port", "user"}) {
    if (field(key) == nullptr) return fail(std::string{"missing field `"} + key + "`");
  }
  for (auto [key, target] : {std::pair{"name", &p.name}, {"host", &p.host}, {"user", &p.user}}) {
    auto s = read_string(*field(key));
    if (!s) return fail(s.error());
    *target = std::move(*s);
  }
  const json& port = *field("port");
  if (!port.is_number_integer()) return fail(invalid(port, "u16"));
  const bool in_range = port.is_number_unsigned()
                            ? port.get<std::uint64_t>() <= 65535
                            : port.get<std::int64_t>() >= 0 && port.get<std::int64_t>() <= 65535;
  if (!in_range) return fail("invalid value: integer `" + port.dump() + "`, expected u16");
  p.port = static_cast<std::uint16_t>(port.get<std::int64_t>());
  if (const json* services = field("services")) {
    if (!services->is_array()) return fail(invalid(*services, "a sequence"));
    for (const auto& s : *services) {
      auto text = read_string(s);
      if (!text) return fail(text.error());
      p.services.push_back(std::move(*text));
    }
  }
  for (auto [key, target] :
       {std::pair{"mcp_enabled", &p.mcp_enabled}, {"allow_elevated", &p.allow_elevated}}) {
    if (const json* flag = field(key)) {
      if (!flag->is_boolean()) return fail(invalid(*flag, "a boolean"));
      *target = flag->get<bool>();
    }
  }
  if (const json* user = field("mcp_user"); user != nullptr && !user->is_null()) {
    auto s = read_string(*user);
    if (!s) return fail(s.error());
    p.mcp_user = std::move(*s);
  }
  return p;
}

}  // namespace brivex::profiles
