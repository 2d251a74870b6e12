// The JSON form of a profile: what the page receives, and the `profile` argument it sends.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "profiles/profile.hpp"
#include "support/profile_check.hpp"

namespace brivex::profiles {
namespace {

using test::kDb;
using test::kWeb;
using test::make_profile;

// The dumped text is compared rather than parsed values, so a changed key order or an added space
// fails as surely as a wrong value.
TEST(ProfileToJson, KeysInFieldOrderAndCompact) {
  // An absent mcp_user still gets its key, with null as the value.
  EXPECT_EQ(to_json(kWeb).dump(),
            R"({"name":"web","host":"web.example.com","port":22,"user":"root","services":[],)"
            R"("mcp_enabled":false,"mcp_user":null,"allow_elevated":false})");
  EXPECT_EQ(to_json(kDb).dump(),
            R"({"name":"db","host":"10.0.0.5","port":2222,"user":"admin",)"
            R"("services":["nginx.service","ssh"],"mcp_enabled":true,"mcp_user":"bot",)"
            R"("allow_elevated":true})");
  // An mcp_user that is present but empty stays "" and does not turn into null, unlike kWeb's
  // absent one; 65535 is the highest port a u16 holds.
  EXPECT_EQ(to_json(make_profile("a", "h", 65535, "u", {}, false, "")).dump(),
            R"({"name":"a","host":"h","port":65535,"user":"u","services":[],)"
            R"("mcp_enabled":false,"mcp_user":"","allow_elevated":false})");
}

TEST(ProfileToJson, ListInOrder) {
  EXPECT_EQ(to_json(std::vector<Profile>{}).dump(), "[]");
  // The expected text is built from the single-profile output, so this checks only the brackets,
  // the comma and the order; the test above covers the contents.
  EXPECT_EQ(to_json(std::vector<Profile>{kDb, kWeb}).dump(),
            "[" + to_json(kDb).dump() + "," + to_json(kWeb).dump() + "]");
}

TEST(ProfileToJson, ReadsBackAsTheSameProfile) {
  // The third profile has nothing but empty and zero values. Its mcp_user is present and empty, so
  // it would come back unequal if the reader took "" for absent.
  for (const Profile& p : {kWeb, kDb, make_profile("", "", 0, "", {}, false, "")}) {
    SCOPED_TRACE(to_json(p).dump());
    // Goes through text and a fresh parse instead of handing the object straight over, because
    // text is what crosses to the page and back.
    auto back = profile_from_json(nlohmann::ordered_json::parse(to_json(p).dump()));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, p);
  }
}

// The `profile` argument: the JSON text, and either the profile it gives or a fragment of
// the refusal.
struct ArgumentCase {
  // Also becomes the test's name suffix, so it must be unique in the table and hold only letters,
  // digits and underscores, as GoogleTest demands.
  std::string label;
  std::string json;
  // Decides the branch of the test: a value means the text must be accepted and give this profile,
  // nullopt means it must be refused.
  std::optional<Profile> profile;
  // Searched for anywhere in the error text. Left empty for accepted cases, where it is not read;
  // in a refused case an empty fragment would match any error.
  std::string refusal = {};
};

// GoogleTest finds this overload by argument type and prints the label in place of the struct's
// raw bytes.
void PrintTo(const ArgumentCase& c, std::ostream* out) { *out << c.label; }

ArgumentCase accepted(std::string label, std::string json, Profile profile) {
  return {std::move(label), std::move(json), std::move(profile)};
}

ArgumentCase refused(std::string label, std::string json, std::string refusal) {
  return {std::move(label), std::move(json), std::nullopt, std::move(refusal)};
}

// Has no braces and no port, so that with() can put in a port of its own and the MissingPort case
// can wrap the string alone. Must stay above kArgumentCases, whose initializer reads it.
const std::string kRequired = R"("name":"web","host":"web.example.com","user":"root")";

// The four required keys with `extra` added (or replacing the port).
std::string with(const std::string& extra, const std::string& port = R"("port":22)") {
  // The comma before `extra` is added only when there is one: with("") ends in "port":22} and
  // with(R"("mcp_user":null)") ends in "port":22,"mcp_user":null}.
  return "{" + kRequired + "," + port + (extra.empty() ? "" : "," + extra) + "}";
}

const std::vector<ArgumentCase> kArgumentCases = {
    accepted("RequiredOnlyTakesDefaults", with(""), kWeb),
    accepted("Full",
             R"({"name":"db","host":"10.0.0.5","port":2222,"user":"admin",)"
             R"("services":["nginx.service","ssh"],"mcp_enabled":true,"mcp_user":"bot",)"
             R"("allow_elevated":true})",
             kDb),
    accepted("AnyKeyOrder",
             R"({"allow_elevated":true,"mcp_user":"bot","mcp_enabled":true,)"
             R"("services":["nginx.service","ssh"],"user":"admin","port":2222,)"
             R"("host":"10.0.0.5","name":"db"})",
             kDb),
    accepted("NullMcpUserIsAbsent", with(R"("mcp_user":null)"), kWeb),
    accepted("EmptyMcpUserIsPresent", with(R"("mcp_user":"")"),
             make_profile("web", "web.example.com", 22, "root", {}, false, "")),
    accepted("ExtraKeysIgnored", with(R"("id":7,"Name":"x","tags":[1],"meta":{"a":null})"), kWeb),
    accepted("PortZero", with("", R"("port":0)"),
             make_profile("web", "web.example.com", 0, "root")),
    accepted("Port65535", with("", R"("port":65535)"),
             make_profile("web", "web.example.com", 65535, "root")),
    accepted("ValuesTakenAsWritten",
             R"({"name":" Web ","host":"","port":22,"user":"ROOT","services":["a b","a b"]})",
             make_profile(" Web ", "", 22, "ROOT", {"a b", "a b"})),

    refused("NotAnObject", R"(["web","h",22,"root"])", "expected struct Profile"),
    refused("Null", "null", "expected struct Profile"),
    refused("MissingName", R"({"host":"h","port":22,"user":"root"})", "missing field `name`"),
    refused("MissingHostAndPortNamesHost", R"({"name":"web","user":"root"})",
            "missing field `host`"),
    refused("MissingPort", "{" + kRequired + "}", "missing field `port`"),
    refused("MissingUser", R"({"name":"web","host":"h","port":22})", "missing field `user`"),
    refused("NameNotString", R"({"name":5,"host":"h","port":22,"user":"root"})",
            "invalid type: integer `5`, expected a string"),
    refused("UserNull", R"({"name":"web","host":"h","port":22,"user":null})",
            "invalid type: null, expected a string"),
    refused("Port65536", with("", R"("port":65536)"),
            "invalid value: integer `65536`, expected u16"),
    refused("PortMinusOne", with("", R"("port":-1)"), "invalid value: integer `-1`, expected u16"),
    refused("PortHuge", with("", R"("port":18446744073709551615)"), "expected u16"),
    refused("PortFraction", with("", R"("port":1.5)"), "invalid type: floating point `1.5`"),
    refused("PortWholeFloat", with("", R"("port":22.0)"), "expected u16"),
    refused("PortString", with("", R"("port":"22")"), "invalid type: string \"22\", expected u16"),
    refused("PortBoolean", with("", R"("port":true)"),
            "invalid type: boolean `true`, expected u16"),
    refused("ServicesNotArray", with(R"("services":"ssh")"), "expected a sequence"),
    refused("ServicesNull", with(R"("services":null)"), "expected a sequence"),
    refused("ServiceNotString", with(R"("services":["ssh",3])"), "integer `3`, expected a string"),
    refused("FlagNotBoolean", with(R"("mcp_enabled":"true")"), "expected a boolean"),
    refused("ElevationNotBoolean", with(R"("allow_elevated":1)"), "expected a boolean"),
    refused("McpUserNotString", with(R"("mcp_user":false)"), "expected a string"),
};

class ProfileFromJson : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ProfileFromJson, AcceptsOrRefusesTheArgument) {
  const ArgumentCase& c = GetParam();
  // The parse throws on malformed JSON, so each text in the table must be well formed, even the
  // refused ones; the refusal has to come from profile_from_json.
  auto read = profile_from_json(nlohmann::ordered_json::parse(c.json));
  if (c.profile) {
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, *c.profile);
  } else {
    // The streamed message runs only when the assertion fails, which is when `read` holds a
    // profile, so the dereference is valid there.
    ASSERT_FALSE(read.has_value()) << "accepted as " << to_json(*read).dump();
    EXPECT_NE(read.error().find(c.refusal), std::string::npos) << read.error();
  }
}

// Names each case by its label, such as
// Cases/ProfileFromJson.AcceptsOrRefusesTheArgument/PortZero, so that one can be picked with a
// filter.
INSTANTIATE_TEST_SUITE_P(Cases, ProfileFromJson, ::testing::ValuesIn(kArgumentCases),
                         [](const auto& instance) { return instance.param.label; });

}  // namespace
}  // namespace brivex::profiles
