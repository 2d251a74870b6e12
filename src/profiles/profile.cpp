#include "profiles/profile.hpp"

#include "core/json_read.hpp"

namespace brivex::profiles {
namespace {

using json = nlohmann::ordered_json;

std::string invalid(const json& v, std::string_view expected) {
  return json_read::invalid_type(v, expected);
}

Expected<std::string, std::string> read_string(const json& v) { return json_read::string(v); }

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
  auto port = json_read::unsigned_integer(*field("port"), 65535, "u16");
  if (!port) return fail(port.error());
  p.port = static_cast<std::uint16_t>(*port);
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
