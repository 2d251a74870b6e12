// The local MCP server against hostile local peers: documents nested to exhaust the stack,
// floods of idle connections and of sessions, badly framed requests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "core/json_read.hpp"
#include "mcp/server_fixture.hpp"

namespace brivex::mcp {
namespace {

using namespace test_http;
using namespace std::chrono_literals;
using nlohmann::json;

// `depth` objects nested in one another around `inner`: {"a":{"a":…inner…}}.
std::string nested_objects(std::size_t depth, const std::string& inner = "1") {
  std::string text;
  text.reserve(depth * 6 + inner.size());
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
  text += inner;
  text.append(depth, '}');
  return text;
}

struct DepthCase {
  std::string label;
  std::string body;
  bool in_session;
  int status;
  int rpc_code;  // 0: a result, no error
};

TEST_F(McpServerTest, DeeplyNestedBodiesAreRefusedAsMalformedAndTheServerGoesOnServing) {
  const auto port = test::free_port();
  ASSERT_TRUE(start(port));
  const std::string session = open_session(port, "2025-06-18");
  const std::map<std::string, std::string> values = {
      {"{port}", std::to_string(port)}, {"{token}", token()}, {"{session}", session}};

  // The document's depth counts the message's own object: a member at `depth` nests one deeper.
  const std::size_t limit = json_read::kMaxDepth - 1;
  const std::string method = R"("jsonrpc":"2.0","method":"tools/list")";
  auto id_first = [&](std::size_t depth) {
    return R"({"id":)" + nested_objects(depth) + "," + method + "}";
  };
  auto params_last = [&](std::size_t depth) {
    return R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":)" + nested_objects(depth) +
           "}";
  };
  auto params_first = [&](std::size_t depth) {
    return R"({"params":)" + nested_objects(depth) + R"(,"id":7,)" + method + "}";
  };
  // The body that crashed the program: about 120 KB, a deep id before the method, no session.
  const std::string crash = R"({"id":)" + nested_objects(20000) + R"(,"method":"initialize"})";
  ASSERT_GT(crash.size(), 100'000u);

  std::vector<DepthCase> cases = {
      {"CrashBodyWithoutSession", crash, false, 400, -32700},
      {"CrashBodyInSession", crash, true, 400, -32700},
      {"DeepArrayBatch", std::string(60000, '[') + std::string(60000, ']'), true, 400, -32700},
      // Brackets inside a string are text, not nesting.
      {"BracketsInAString",
       R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{"a":")" +
           std::string(60000, '[') + R"("}})",
       true, 200, 0},
      // At the limit a deep id is read and refused for what it is, not for its depth.
      {"IdAtTheLimit", id_first(limit), true, 400, -32600},
      {"ParamsAtTheLimit", params_last(limit), true, 200, 0},
  };
  for (const std::size_t depth : {limit + 1, limit + 2, std::size_t{1000}, std::size_t{10000},
                                  std::size_t{60000}, std::size_t{400000}}) {
    const auto d = std::to_string(depth);
    cases.push_back({"IdFirst" + d, id_first(depth), true, 400, -32700});
    cases.push_back({"ParamsLast" + d, params_last(depth), true, 400, -32700});
    cases.push_back({"ParamsFirst" + d, params_first(depth), true, 400, -32700});
    cases.push_back({"IdFirstWithoutSession" + d, id_first(depth), false, 400, -32700});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto reply = http_exchange(
        port,
        render({"POST", "/mcp", c.in_session ? with(kPost, {kSession}) : kPost, c.body}, values));
    EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 200);
    const auto answer = json::parse(reply.body, nullptr, false);
    EXPECT_TRUE(answer.is_object()) << reply.body.substr(0, 200);
    if (!answer.is_object()) continue;
    // 0: a result, no error.
    const int code = answer.contains("error") ? answer["error"].value("code", 1) : 0;
    EXPECT_EQ(code, c.rpc_code) << reply.body.substr(0, 200);
  }

  // The server is still there, for the old session and for a new one.
  const auto listed =
      http_exchange(port, render({"POST", "/mcp", with(kPost, {kSession}), kToolsList}, values));
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_FALSE(open_session(port, "2025-06-18").empty());
}

}  // namespace
}  // namespace brivex::mcp
