#include "commands/arguments.hpp"

#include <gtest/gtest.h>

namespace brivex::commands {
namespace {

using Json = nlohmann::ordered_json;

shell::Invoke call(std::string command, std::string args) {
  shell::Invoke invoke;
  invoke.command = std::move(command);
  invoke.args = Json::parse(args);
  return invoke;
}

// What reading one argument gives: the value's JSON, or the bridge's text.
template <class T>
std::string outcome(const shell::Invoke& invoke, std::string_view key) {
  auto value = read_argument<T>(invoke, key);
  if (!value) return "error: " + value.error();
  if constexpr (IsOptional<T>::value) {
    return *value ? Json(**value).dump() : "none";
  } else {
    return Json(*value).dump();
  }
}

struct ReadCase {
  const char* name;
  std::string args;
  std::string expected;
};

TEST(ArgumentsTest, UnsignedIntegersKeepTheirRanges) {
  const std::vector<ReadCase> u32 = {
      {"cols 80", R"({"cols":80})", "80"},
      {"cols 0", R"({"cols":0})", "0"},
      {"cols max", R"({"cols":4294967295})", "4294967295"},
      {"cols above", R"({"cols":4294967296})",
       "error: invalid args `cols` for command `open_terminal`: invalid value: integer "
       "`4294967296`, expected u32"},
      {"cols fraction", R"({"cols":80.5})",
       "error: invalid args `cols` for command `open_terminal`: invalid type: floating point "
       "`80.5`, expected u32"},
      {"cols negative", R"({"cols":-1})",
       "error: invalid args `cols` for command `open_terminal`: invalid value: integer `-1`, "
       "expected u32"},
      {"cols text", R"({"cols":"80"})",
       "error: invalid args `cols` for command `open_terminal`: invalid type: string \"80\", "
       "expected u32"},
      {"cols missing", R"({})",
       "error: invalid args `cols` for command `open_terminal`: missing required key `cols`"},
  };
  for (const auto& c : u32) {
    EXPECT_EQ(outcome<std::uint32_t>(call("open_terminal", c.args), "cols"), c.expected) << c.name;
  }
  EXPECT_EQ(outcome<std::uint16_t>(call("mcp_set_enabled", R"({"port":65535})"), "port"), "65535");
  EXPECT_EQ(outcome<std::uint16_t>(call("mcp_set_enabled", R"({"port":65536})"), "port"),
            "error: invalid args `port` for command `mcp_set_enabled`: invalid value: integer "
            "`65536`, expected u16");
  EXPECT_EQ(outcome<std::uint64_t>(call("mcp_answer", R"({"id":18446744073709551615})"), "id"),
            "18446744073709551615");
  EXPECT_EQ(outcome<std::uint64_t>(call("mcp_answer", R"({"id":-3})"), "id"),
            "error: invalid args `id` for command `mcp_answer`: invalid value: integer `-3`, "
            "expected u64");
}

TEST(ArgumentsTest, OptionalTextTreatsMissingAndNullAlike) {
  const std::vector<ReadCase> cases = {
      {"missing", R"({})", "none"},
      {"null", R"({"originalName":null})", "none"},
      {"text", R"({"originalName":"web"})", "\"web\""},
      {"empty text", R"({"originalName":""})", "\"\""},
      {"number", R"({"originalName":5})",
       "error: invalid args `originalName` for command `save_profile`: invalid type: integer "
       "`5`, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome<std::optional<std::string>>(call("save_profile", c.args), "originalName"),
              c.expected)
        << c.name;
  }
}

TEST(ArgumentsTest, TextsBooleansChannelsAndProfiles) {
  EXPECT_EQ(outcome<std::string>(call("connect", R"({"name":"web"})"), "name"), "\"web\"");
  EXPECT_EQ(outcome<std::string>(call("connect", R"({"name":null})"), "name"),
            "error: invalid args `name` for command `connect`: invalid type: null, expected a "
            "string");
  EXPECT_EQ(outcome<bool>(call("mcp_set_enabled", R"({"enabled":1})"), "enabled"),
            "error: invalid args `enabled` for command `mcp_set_enabled`: invalid type: integer "
            "`1`, expected a boolean");
  // Without a calling page there is no channel to bind, whatever the text says.
  auto channel = read_argument<shell::Channel>(
      call("open_terminal", R"({"onEvent":"__CHANNEL__:3"})"), "onEvent");
  EXPECT_FALSE(channel);
  auto profile = read_argument<profiles::Profile>(
      call("save_profile", R"({"profile":{"name":"web","host":"h","port":22,"user":"u"}})"),
      "profile");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->name, "web");
  auto bad = read_argument<profiles::Profile>(call("save_profile", R"({"profile":{"name":"web"}})"),
                                              "profile");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid args `profile` for command `save_profile`: missing field `host`");
}

}  // namespace
}  // namespace brivex::commands
