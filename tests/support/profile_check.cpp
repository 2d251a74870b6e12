#include "support/profile_check.hpp"

#include <gtest/gtest.h>

namespace brivex::profiles {

void PrintTo(const Profile& profile, std::ostream* out) { *out << to_json(profile).dump(); }

}  // namespace brivex::profiles

namespace brivex::test {

profiles::Profile make_profile(std::string name, std::string host, std::uint16_t port,
                               std::string user, std::vector<std::string> services,
                               bool mcp_enabled, std::optional<std::string> mcp_user,
                               bool allow_elevated) {
  profiles::Profile p;
  p.name = std::move(name);
  p.host = std::move(host);
  p.port = port;
  p.user = std::move(user);
  p.services = std::move(services);
  p.mcp_enabled = mcp_enabled;
  p.mcp_user = std::move(mcp_user);
  p.allow_elevated = allow_elevated;
  return p;
}

void expect_document_holds(const nlohmann::json& document,
                           const std::vector<profiles::Profile>& expected) {
  ASSERT_TRUE(document.is_object()) << document.dump();
  EXPECT_EQ(document.size(), 1u) << "only `profile` is written: " << document.dump();
  ASSERT_TRUE(document.contains("profile")) << document.dump();
  const auto& entries = document.at("profile");
  ASSERT_TRUE(entries.is_array()) << document.dump();
  ASSERT_EQ(entries.size(), expected.size()) << document.dump();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("profile #" + std::to_string(i));
    const auto& entry = entries[i];
    const auto& p = expected[i];
    ASSERT_TRUE(entry.is_object()) << entry.dump();
    EXPECT_EQ(entry.size(), p.mcp_user ? 8u : 7u) << entry.dump();
    EXPECT_EQ(entry.value("name", nlohmann::json{}), nlohmann::json(p.name));
    EXPECT_EQ(entry.value("host", nlohmann::json{}), nlohmann::json(p.host));
    EXPECT_EQ(entry.value("port", nlohmann::json{}), nlohmann::json(p.port));
    EXPECT_EQ(entry.value("user", nlohmann::json{}), nlohmann::json(p.user));
    EXPECT_EQ(entry.value("services", nlohmann::json{}), nlohmann::json(p.services));
    EXPECT_EQ(entry.value("mcp_enabled", nlohmann::json{}), nlohmann::json(p.mcp_enabled));
    if (p.mcp_user) {
      EXPECT_EQ(entry.value("mcp_user", nlohmann::json{}), nlohmann::json(*p.mcp_user));
    } else {
      EXPECT_FALSE(entry.contains("mcp_user")) << entry.dump();
    }
    EXPECT_EQ(entry.value("allow_elevated", nlohmann::json{}), nlohmann::json(p.allow_elevated));
  }
}

}  // namespace brivex::test
