#include "core/json_read.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brivex::json_read {
namespace {

std::string nested(std::size_t levels, std::string_view open, std::string_view close,
                   std::string_view inner = "1") {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < levels; ++i) text += close;
  return text;
}

struct DepthCase {
  const char* name;
  std::string text;
  bool accepted;
};

class JsonDepth : public ::testing::TestWithParam<DepthCase> {};

// Documents up to the limit parse as before; one level more, or a hostile depth in any
// member order, is refused like a malformed document, and nothing deep is ever built.
TEST_P(JsonDepth, DeeperThanTheLimitIsRefusedBeforeParsing) {
  const auto& c = GetParam();
  const Json parsed = parse(c.text);
  EXPECT_EQ(!parsed.is_discarded(), c.accepted);
}

const std::string kDeepId = "{\"id\":" + nested(60000, "[", "]") + ",\"method\":\"ping\"}";

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonDepth,
    ::testing::Values(
        DepthCase{"Flat", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", true},
        DepthCase{"ArraysAtTheLimit", nested(kMaxDepth, "[", "]"), true},
        DepthCase{"ArraysOneDeeper", nested(kMaxDepth + 1, "[", "]"), false},
        DepthCase{"ObjectsAtTheLimit", nested(kMaxDepth, "{\"a\":", "}"), true},
        DepthCase{"ObjectsOneDeeper", nested(kMaxDepth + 1, "{\"a\":", "}"), false},
        DepthCase{"MixedOneDeeper", "{\"a\":" + nested(kMaxDepth, "[", "]") + "}", false},
        // Brackets inside strings, escaped quotes among them, are text, not nesting.
        DepthCase{"BracketsInStrings",
                  "[\"" + std::string(10000, '[') + "\\\"" + std::string(10000, '{') + "\"]", true},
        DepthCase{"EscapedBackslashEndsTheString", "[\"\\\\\"," + nested(kMaxDepth, "[", "]") + "]",
                  false},
        DepthCase{"DeepIdBeforeMethod", kDeepId, false},
        DepthCase{"DeepIdAfterMethod",
                  "{\"method\":\"ping\",\"id\":" + nested(60000, "{\"x\":", "}") + "}", false},
        DepthCase{"DeepAndUnclosed", std::string(200000, '['), false},
        DepthCase{"Malformed", "{\"a\":", false}),
    [](const auto& instance) { return std::string(instance.param.name); });

// Another JSON type (the update manifest's) gets the same guard.
TEST(JsonDepthTest, TheGuardHoldsForEveryJsonType) {
  EXPECT_TRUE(parse<nlohmann::json>(nested(kMaxDepth + 1, "[", "]")).is_discarded());
  EXPECT_EQ(parse<nlohmann::json>(R"({"version":"1.0.0"})")["version"], "1.0.0");
}

}  // namespace
}  // namespace brivex::json_read
