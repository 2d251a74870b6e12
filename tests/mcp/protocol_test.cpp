/*
 * Tests the JSON-RPC layer of the MCP server in memory, with no socket. Body text goes through
 * parse_body into messages; a request then goes to McpTools::dispatch, which either answers at
 * once or hands back an invocation that a stand-alone tool body runs and McpTools::finish turns
 * into the reply. Replies are mostly compared as complete strings, so a changed member order or
 * wording fails a test just as a changed value does. The fixture keeps one McpTools for the length
 * of a test, so an initialize affects the requests after it. Notifications and the tool catalogue
 * are tested without a session.
 */
#include "mcp/protocol.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcp/catalogue.hpp"

namespace brivex::mcp {
namespace {

// The expected text is written out here rather than taken from the server, so a change to the
// server's instructions has to be repeated here. The server info, initialize and server/discover
// tests paste it into JSON unescaped, so a quote, a backslash or a line break in it would break
// their expected strings.
constexpr std::string_view kInstructions =
    "Brivex gives Claude controlled access to the user's servers. Use list_servers first. "
    "run_command waits for the user's approval in Brivex; batch related commands in one call.";

// The stateless `_meta` a 2026-07-28 client sends with every request.
constexpr std::string_view kStatelessMeta =
    R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientCapabilities":{}})";

// The id and params are pasted in as raw JSON, which lets a case send what a typed builder would
// not: 1.5, null, [1] or a number past 64 bits. A string id must therefore bring its own quotes,
// as in "abc" with the quotes included. The method gets its quotes here and is not escaped.
std::string request_body(std::string_view id, std::string_view method,
                         std::string_view params = {}) {
  // The jsonrpc member has to stay first: the "jsonrpc 1.0" framing case overwrites the three
  // characters at offset 12, which are the 2.0 of this opening text.
  std::string body =
      R"({"jsonrpc":"2.0","id":)" + std::string{id} + R"(,"method":")" + std::string{method} + '"';
  // Empty params leave the member out, while the text null sends it as a JSON null. The framing
  // cases use both forms.
  if (!params.empty()) body += R"(,"params":)" + std::string{params};
  return body + "}";
}

// One line per message, so that a table can say what a body is read as.
std::string describe(const Message& message) {
  // There is one overload for each kind of message and no catch-all, so a new alternative in
  // Message stops this from compiling until it is given a line of its own.
  struct Visitor {
    // A request sent without params prints null in the last place, for example: request -1 ping
    // null. The id is printed as JSON, so the string "5" and the number 5 look different.
    std::string operator()(const Request& r) const {
      return "request " + dump_message(r.id.to_json()) + " " + r.method + " " +
             dump_message(r.params);
    }
    std::string operator()(const Notification& n) const {
      return "notification " + n.method + " " + dump_message(n.params);
    }
    // An error response may come with a null id, which leaves r.id empty and prints as: response
    // none.
    std::string operator()(const ClientResponse& r) const {
      return "response " + (r.id ? dump_message(r.id->to_json()) : std::string{"none"});
    }
    // An invalid message already carries the reply to be sent for it. That whole reply is printed,
    // so the framing table checks the error code, reason and id along with the verdict.
    std::string operator()(const InvalidMessage& m) const {
      return "invalid " + dump_message(m.response.message);
    }
  };
  return std::visit(Visitor{}, message);
}

// A session's handler and a tool body that records what it was asked to run.
class JsonRpcSession : public ::testing::Test {
 protected:
  // Reads `text` as the transport would and answers its one request the way the transport
  // does: dispatch, then for a tool call its body's outcome through finish.
  std::string answer(std::string_view text) {
    // The batch policy comes from the session, so an earlier initialize decides how this text is
    // read: after 2025-03-26 an array would be accepted as a batch, before it an array is refused.
    Body parsed = parse_body(text, tools.batch_policy());
    EXPECT_FALSE(parsed.batch);
    // The early returns are put in angle brackets, which no JSON reply starts with. A test that
    // sends the wrong kind of body then fails with a readable difference instead of crashing on
    // front() or on a null pointer.
    if (parsed.messages.size() != 1) return "<" + std::to_string(parsed.messages.size()) + ">";
    auto* request = std::get_if<Request>(&parsed.messages.front());
    if (request == nullptr) return "<not a request: " + describe(parsed.messages.front()) + ">";
    // Dispatch takes the request by move, so parsed must not be read for it afterwards; the
    // failure text above is built before this point.
    Dispatch step = tools.dispatch(std::move(*request));
    if (auto* ready = std::get_if<Response>(&step)) return dump_message(ready->message);
    // If the step is not a finished response it has to be an invocation; std::get throws for
    // anything else, which fails the test.
    const auto& invocation = std::get<ToolInvocation>(step);
    // Recorded before the body runs, so a call counts as run whatever its outcome. Tests that
    // expect a refusal check that this list is still empty.
    ran.push_back(invocation);
    return dump_message(McpTools::finish(invocation, body(invocation)).message);
  }

  // The id is fixed at 1, so expected replies for calls made this way are built with the id "1".
  std::string call(std::string_view params) {
    return answer(request_body("1", "tools/call", params));
  }

  // The version is pasted between quotes as it stands, which allows an empty or unknown version
  // but not one with a quote in it. A protocolVersion that is not a string needs request_body
  // directly. The reply has id 1.
  std::string initialize(std::string_view version) {
    return answer(
        request_body("1", "initialize",
                     R"({"protocolVersion":")" + std::string{version} +
                         R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}})"));
  }

  // Holds the negotiated version between calls. googletest builds a new fixture for each test, so
  // no version carries over from one test to the next.
  McpTools tools;
  std::vector<ToolInvocation> ran;
  // Stands in for running a tool. By default it succeeds with the text "ok"; a test assigns
  // another function to see how finish shapes other outcomes.
  std::function<ToolOutcome(const ToolInvocation&)> body = [](const ToolInvocation&) {
    return ToolOutcome{ToolResult{"ok", false}};
  };
};

// The id is JSON text, as in request_body, so large integers are compared digit for digit. Code,
// message and data are added in the order in which the reply is expected to carry them, and
// without data the member is missing rather than null.
std::string error_json(std::string_view id, int code, std::string_view message,
                       std::optional<std::string_view> data = std::nullopt) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = message;
  if (data) error["data"] = *data;
  // An empty id: none could be read, and the member is left out.
  const std::string id_member = id.empty() ? "" : R"("id":)" + std::string{id} + ",";
  return R"({"jsonrpc":"2.0",)" + id_member + R"("error":)" + error.dump() + "}";
}

// A failed tool is still a JSON-RPC result: is_error changes the isError member and nothing else
// in the shape. The text goes through dump, so quotes and backslashes in it are escaped as in a
// real reply.
std::string tool_text_result(std::string_view id, std::string_view text, bool is_error) {
  Json result = Json::object();
  result["content"] = Json::array({Json::object({{"type", "text"}, {"text", text}})});
  result["isError"] = is_error;
  return R"({"jsonrpc":"2.0","id":)" + std::string{id} + R"(,"result":)" + result.dump() + "}";
}

// ---- Framing -----------------------------------------------------------------------------

struct FramingCase {
  // Names the case in the trace when a check fails.
  std::string_view name;
  std::string body;
  Batches batches;
  // The lines describe() should give, one for each message and in the order of the body.
  std::vector<std::string> messages;
  // Whether the body is to be answered as a batch. An empty array leaves this false even where
  // batches are accepted, because its one error is sent as a single object and not inside an
  // array.
  bool batch = false;
};

// The reason travels in the error's data member, while the message stays "Invalid Request". Pass
// an empty id where the body had none that could be used.
std::string invalid_request(std::string_view id, std::string_view reason) {
  return "invalid " + error_json(id, -32600, "Invalid Request", reason);
}

// A parse error has no id, even where one could be seen in the text: the "cut short" case breaks
// off after "id":1 and its reply still leaves the member out.
const std::string kParseError = "invalid " + error_json("", -32700, "Parse error");

// The id cases mark the accepted range: -9223372036854775808 (-2^63) up to 18446744073709551615
// (2^64-1). One more is refused, and so is 1.0, although its value is whole. When a message is
// invalid for another reason, its readable id is still returned so that the client can match the
// error. In the accepted batch, five elements give five messages in order: the bare 5 and the
// initialize become errors in their places and the other three are read normally.
TEST(Framing, ReadsEachBodyAsItsMessagesWithIdsKeptExactly) {
  const std::vector<FramingCase> cases = {
      {"empty body", "", Batches::kRefuse, {kParseError}},
      {"cut short", R"({"jsonrpc":"2.0","id":1,)", Batches::kRefuse, {kParseError}},
      {"text after the message", request_body("1", "ping") + " x", Batches::kRefuse, {kParseError}},
      {"invalid UTF-8 in a string",
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xffing\"}",
       Batches::kRefuse,
       {kParseError}},
      {"string id",
       request_body(R"("abc")", "ping"),
       Batches::kRefuse,
       {R"(request "abc" ping null)"}},
      {"empty string id",
       request_body(R"("")", "ping"),
       Batches::kRefuse,
       {R"(request "" ping null)"}},
      {"negative id", request_body("-1", "ping"), Batches::kRefuse, {"request -1 ping null"}},
      {"2^63 id",
       request_body("9223372036854775808", "ping"),
       Batches::kRefuse,
       {"request 9223372036854775808 ping null"}},
      {"largest id",
       request_body("18446744073709551615", "ping"),
       Batches::kRefuse,
       {"request 18446744073709551615 ping null"}},
      {"smallest id",
       request_body("-9223372036854775808", "ping"),
       Batches::kRefuse,
       {"request -9223372036854775808 ping null"}},
      {"params kept",
       request_body("7", "tools/list", R"({"cursor":"c"})"),
       Batches::kRefuse,
       {R"(request 7 tools/list {"cursor":"c"})"}},
      {"null params count as none",
       request_body("7", "ping", "null"),
       Batches::kRefuse,
       {"request 7 ping null"}},
      {"notification",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       Batches::kRefuse,
       {"notification notifications/initialized null"}},
      {"a request method without an id is a notification",
       R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"run_command"}})",
       Batches::kRefuse,
       {R"(notification tools/call {"name":"run_command"})"}},
      {"result", R"({"jsonrpc":"2.0","id":3,"result":{}})", Batches::kRefuse, {"response 3"}},
      {"error without an id",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":1,"message":"m"}})",
       Batches::kRefuse,
       {"response none"}},
      {"not an object",
       "5",
       Batches::kRefuse,
       {invalid_request("", "a message must be a JSON object")}},
      {"no jsonrpc member",
       R"({"id":1,"method":"ping"})",
       Batches::kRefuse,
       {invalid_request("1", R"(jsonrpc must be "2.0")")}},
      {"jsonrpc 1.0",
       request_body(R"("abc")", "ping").replace(12, 3, "1.0"),
       Batches::kRefuse,
       {invalid_request(R"("abc")", R"(jsonrpc must be "2.0")")}},
      {"jsonrpc as a number",
       R"({"jsonrpc":2.0,"id":1,"method":"ping"})",
       Batches::kRefuse,
       {invalid_request("1", R"(jsonrpc must be "2.0")")}},
      {"method not a string",
       R"({"jsonrpc":"2.0","id":1,"method":7})",
       Batches::kRefuse,
       {invalid_request("1", "method must be a string")}},
      {"null id",
       request_body("null", "ping"),
       Batches::kRefuse,
       {invalid_request("", "id must be a string or an integer")}},
      {"fractional id",
       request_body("1.5", "ping"),
       Batches::kRefuse,
       {invalid_request("", "id must be a string or an integer")}},
      {"id with a fraction part",
       request_body("1.0", "ping"),
       Batches::kRefuse,
       {invalid_request("", "id must be a string or an integer")}},
      {"id past 64 bits",
       request_body("18446744073709551616", "ping"),
       Batches::kRefuse,
       {invalid_request("", "id must be a string or an integer")}},
      {"boolean id",
       request_body("true", "ping"),
       Batches::kRefuse,
       {invalid_request("", "id must be a string or an integer")}},
      {"array id",
       request_body("[1]", "ping"),
       Batches::kRefuse,
       {invalid_request("", "id must be a string or an integer")}},
      {"params a string",
       request_body("1", "ping", R"("x")"),
       Batches::kRefuse,
       {invalid_request("1", "params must be an object or an array")}},
      {"result and error",
       R"({"jsonrpc":"2.0","id":3,"result":{},"error":{}})",
       Batches::kRefuse,
       {invalid_request("3", "a message needs a method, or an id with a result or an error")}},
      {"nothing but jsonrpc",
       R"({"jsonrpc":"2.0"})",
       Batches::kRefuse,
       {invalid_request("", "a message needs a method, or an id with a result or an error")}},
      {"batch refused",
       "[" + request_body("1", "ping") + "]",
       Batches::kRefuse,
       {invalid_request("", "batches are not accepted under this protocol version")}},
      {"empty batch", "[]", Batches::kAccept, {invalid_request("", "a batch must not be empty")}},
      {"batch accepted",
       "[" + request_body("1", "ping") + R"(,{"jsonrpc":"2.0","method":"notifications/x"},5,)" +
           request_body("2", "initialize", "{}") + R"(,{"jsonrpc":"2.0","id":9,"result":{}}])",
       Batches::kAccept,
       {"request 1 ping null", "notification notifications/x null",
        invalid_request("", "a message must be a JSON object"),
        invalid_request("2", "initialize must not be part of a batch"), "response 9"},
       true},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Body body = parse_body(c.body, c.batches);
    // Collecting the lines first and comparing whole lists also catches a missing, extra or
    // reordered message.
    std::vector<std::string> seen;
    for (const Message& message : body.messages) seen.push_back(describe(message));
    EXPECT_EQ(seen, c.messages);
    EXPECT_EQ(body.batch, c.batch);
  }
}

TEST(Framing, SurvivesDeepNestingAndInvalidUtf8InAnswers) {
  // Copying a value recurses once per level: a body nested past the depth limit is a parse
  // error before any value is built, whatever member follows the deep one.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // Both policies give the same parse error. With kRefuse the depth is therefore found before the
  // array is turned down as a batch, which would have given the batch message instead.
  EXPECT_EQ(describe(parse_body(deep, Batches::kAccept).messages.front()), kParseError);
  EXPECT_EQ(describe(parse_body(deep, Batches::kRefuse).messages.front()), kParseError);
  // Here the deep value sits in the id, ahead of the method, and is made of objects instead of
  // arrays. The JSON is well formed, with 60000 opening and 60000 closing braces, so its depth is
  // what makes it a parse error.
  std::string deep_id = R"({"id":)";
  for (int i = 0; i < 60000; ++i) deep_id += R"({"a":)";
  deep_id += "1" + std::string(60000, '}') + R"(,"jsonrpc":"2.0","method":"initialize"})";
  EXPECT_EQ(describe(parse_body(deep_id, Batches::kRefuse).messages.front()), kParseError);

  Json message = Json::object();
  // The byte c3 opens a two-byte character, but a space follows, so it is replaced on its own and
  // the space is kept. The byte ff cannot occur in UTF-8. Each of the two becomes U+FFFD, written
  // as the bytes ef bf bd.
  message["text"] = "caf\xc3 \xff";
  EXPECT_EQ(dump_message(message), "{\"text\":\"caf\xef\xbf\xbd \xef\xbf\xbd\"}");
}

TEST(Framing, NumericIdsCompareByValueHoweverTheyWereMade) {
  // A cancellation's requestId must find the request it names.
  const auto parsed = RequestId::from_json(Json::parse("5"));
  ASSERT_TRUE(parsed);
  // The same number may be held as signed or unsigned depending on where it came from, and the two
  // must be equal or a cancellation would miss its request. The string "5" must stay different
  // from the number 5, since a client may use both as separate ids.
  EXPECT_EQ(*parsed, RequestId{std::int64_t{5}});
  EXPECT_EQ(*parsed, RequestId{std::uint64_t{5}});
  EXPECT_EQ(RequestId::from_json(Json(std::int64_t{5})), parsed);
  EXPECT_NE(*parsed, RequestId{std::string{"5"}});
  EXPECT_EQ(RequestId::from_json(Json::parse("-1")), RequestId{std::int64_t{-1}});
  EXPECT_EQ(RequestId{std::int64_t{-1}}.to_json().dump(), "-1");
}

// ---- initialize ------------------------------------------------------------------------

TEST_F(JsonRpcSession, ServerInfoDescribesTheServerInItsOrder) {
  // Outside a session the info names 2026-07-28, the newest known version, which initialize itself
  // does not agree to.
  EXPECT_EQ(dump_message(McpTools::server_info()),
            R"({"protocolVersion":"2026-07-28","capabilities":{"tools":{}},)"
            R"("serverInfo":{"name":"brivex","version":"0.3.3"},"instructions":")" +
                std::string{kInstructions} + R"("})");
  // Pins the length as a second check: if the server's text and the constant above are edited
  // together, the comparison still passes but this one fails when the length has changed.
  EXPECT_EQ(kInstructions.size(), 173u);
}

// A version that is known and has a handshake is echoed back; anything else gets 2025-11-25. That
// includes 2026-07-28, which works without a handshake, and the text with a trailing space,
// because versions are matched exactly. The cases share one session, so each initialize must also
// replace what the last one set: batches are accepted after 2025-03-26 and refused again after
// 2025-06-18.
TEST_F(JsonRpcSession, InitializeAnswersTheRequestedVersionOrTheNewestWithAHandshake) {
  struct Case {
    std::string_view requested;
    std::string_view negotiated;
    Batches batches;
  };
  const std::vector<Case> cases = {
      {"2024-11-05", "2024-11-05", Batches::kRefuse},
      {"2025-03-26", "2025-03-26", Batches::kAccept},
      {"2025-06-18", "2025-06-18", Batches::kRefuse},
      {"2025-11-25", "2025-11-25", Batches::kRefuse},
      {"2026-07-28", "2025-11-25", Batches::kRefuse},
      {"2027-01-01", "2025-11-25", Batches::kRefuse},
      {"2024-10-07", "2025-11-25", Batches::kRefuse},
      {"2025-11-25 ", "2025-11-25", Batches::kRefuse},
      {"latest", "2025-11-25", Batches::kRefuse},
      {"", "2025-11-25", Batches::kRefuse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(
        initialize(c.requested),
        R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":")" + std::string{c.negotiated} +
            R"(","capabilities":{"tools":{}},"serverInfo":{"name":"brivex","version":"0.3.3"},)"
            R"("instructions":")" +
            std::string{kInstructions} + R"("}})");
    // The session's own state is checked as well as the reply, since later bodies are read by that
    // state.
    EXPECT_EQ(tools.negotiated_version(), c.negotiated);
    EXPECT_EQ(tools.batch_policy(), c.batches);
  }
}

TEST_F(JsonRpcSession, InitializeWithoutAVersionTextIsRefusedAndKeepsTheSession) {
  // Before any initialize, batches are refused.
  EXPECT_EQ(tools.batch_policy(), Batches::kRefuse);  // no session yet
  ASSERT_NE(initialize("2025-03-26").find("2025-03-26"), std::string::npos);
  // Three ways to give no version text: a number, no params at all, and params that are an array.
  // Missing params are reported as a missing version, while an array is refused for its own type.
  EXPECT_EQ(answer(request_body("2", "initialize", R"({"protocolVersion":20250326})")),
            error_json("2", -32602, "Invalid params", "protocolVersion must be a string"));
  EXPECT_EQ(answer(request_body("3", "initialize")),
            error_json("3", -32602, "Invalid params", "protocolVersion must be a string"));
  EXPECT_EQ(answer(request_body("4", "initialize", "[]")),
            error_json("4", -32602, "Invalid params", "params must be an object"));
  // The session still has the version and batch policy of its first initialize, so a failed one
  // must not clear or half change them.
  EXPECT_EQ(tools.negotiated_version(), "2025-03-26");
  EXPECT_EQ(tools.batch_policy(), Batches::kAccept);
}

TEST_F(JsonRpcSession, ASessionThatAskedForTheStatelessVersionKeepsPing) {
  // It was answered 2025-11-25 and speaks that version from then on.
  ASSERT_NE(initialize("2026-07-28").find("2025-11-25"), std::string::npos);
  // Ping is the visible difference: a request under the stateless version gets "method not found"
  // for it. The next check looks for resultType, which belongs to stateless results and must not
  // appear here.
  EXPECT_EQ(answer(request_body("2", "ping")), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_EQ(answer(request_body("3", "tools/list")).find("resultType"), std::string::npos);
}

// ---- tools/list --------------------------------------------------------------------------

const std::string kToolList =
    R"j({"tools":[)j"
    R"j({"name":"get_metrics","description":"Read a one-off snapshot of a server's memory, disk, )j"
    R"j(load, uptime and watched services. cpuPercent is always null (it needs two samples). No )j"
    R"j(approval needed.","inputSchema":{"$schema":"https://json-schema.org/draft/2020-12/schema",)j"
    R"j("properties":{"server":{"description":"Server name as returned by list_servers",)j"
    R"j("type":"string"}},"required":["server"],"type":"object"}},)j"
    R"j({"name":"list_servers","description":"List the servers Brivex lets Claude use, with )j"
    R"j(whether Claude's SSH connection to each is open.","inputSchema":{"properties":{},)j"
    R"j("type":"object"}},)j"
    R"j({"name":"run_command","description":"Run shell commands on a server. Every call waits )j"
    R"j(for human approval in Brivex. Commands run without a TTY and with stdin closed; pass -y )j"
    R"j(/ --non-interactive flags. Batch related commands (max 10) in one call. Stops at the )j"
    R"j(first command that does not exit with 0.","inputSchema":{)j"
    R"j("$schema":"https://json-schema.org/draft/2020-12/schema","properties":{)j"
    R"j("commands":{"description":"Shell commands to run in order (1 to 10)",)j"
    R"j("items":{"type":"string"},"type":"array"},)j"
    R"j("cwd":{"description":"Working directory for every command","type":["string","null"]},)j"
    R"j("elevated":{"description":"Run with sudo; only if the server allows it",)j"
    R"j("type":["boolean","null"]},)j"
    R"j("server":{"description":"Server name as returned by list_servers","type":"string"},)j"
    R"j("timeout_secs":{"description":"Timeout per command in seconds (default 120, max 600)",)j"
    R"j("format":"uint32","minimum":0,"type":["integer","null"]}},)j"
    R"j("required":["server","commands"],"type":"object"}},)j"
    R"j({"name":"service_status","description":"Show whether a systemd unit is active and its )j"
    R"j(last 20 journal lines. No approval needed.","inputSchema":{)j"
    R"j("$schema":"https://json-schema.org/draft/2020-12/schema","properties":{)j"
    R"j("server":{"description":"Server name as returned by list_servers","type":"string"},)j"
    R"j("unit":{"description":"systemd unit name, e.g. nginx or nginx.service",)j"
    R"j("type":"string"}},"required":["server","unit"],"type":"object"}}]})j";

// One expected text serves three requests: before a handshake, with a cursor, and inside a
// session. The cursor is ignored and the whole list returned, with no nextCursor member to ask for
// more.
TEST_F(JsonRpcSession, ToolsListIsTheWholeCatalogueSortedByNameInOnePage) {
  const std::string expected = R"({"jsonrpc":"2.0","id":1,"result":)" + kToolList + "}";
  EXPECT_EQ(answer(request_body("1", "tools/list")), expected);
  EXPECT_EQ(answer(request_body("1", "tools/list", R"({"cursor":"page-2"})")), expected);
  ASSERT_NE(initialize("2025-06-18").find("2025-06-18"), std::string::npos);
  EXPECT_EQ(answer(request_body("1", "tools/list", "{}")), expected);
  EXPECT_TRUE(ran.empty());
}

TEST_F(JsonRpcSession, StatelessResultsCarryResultTypeAndListsTheirCacheHints) {
  const std::string params = R"({"_meta":)" + std::string{kStatelessMeta} + "}";
  // The expected reply reuses the plain list by cutting off its outer braces, the first and the
  // last character, so that its tools member can be set between resultType and the cache hints.
  EXPECT_EQ(answer(request_body("1", "tools/list", params)),
            R"({"jsonrpc":"2.0","id":1,"result":{"resultType":"complete",)" +
                kToolList.substr(1, kToolList.size() - 2) +
                R"(,"ttlMs":0,"cacheScope":"public"}})");
  // A tool call gets resultType too, but not ttlMs or cacheScope, which go with the list.
  EXPECT_EQ(answer(request_body(
                "2", "tools/call",
                R"({"name":"list_servers","_meta":)" + std::string{kStatelessMeta} + "}")),
            R"({"jsonrpc":"2.0","id":2,"result":{"resultType":"complete",)"
            R"("content":[{"type":"text","text":"ok"}],"isError":false}})");
  // A request naming an older version in its `_meta` gets the older shape.
  EXPECT_EQ(answer(request_body("3", "tools/list",
                                R"({"_meta":{"io.modelcontextprotocol/protocolVersion":)"
                                R"("2025-06-18"}})")),
            R"({"jsonrpc":"2.0","id":3,"result":)" + kToolList + "}");
}

// The catalogue has its own order, with list_servers first, while tools/list answers sorted by
// name with get_metrics first. Lengths are counted in bytes and must be updated with any change to
// a description.
TEST(Catalogue, TextsHaveTheirExactLengthsAndSchemasSortedKeys) {
  const std::vector<std::pair<std::string_view, std::size_t>> lengths = {
      {"list_servers", 94}, {"get_metrics", 156}, {"service_status", 88}, {"run_command", 262}};
  ASSERT_EQ(tool_catalogue().size(), lengths.size());
  // A std::function, because the lambda calls itself by name for nested values. The previous key
  // is local to each call, so keys are compared within one object and not between an object and
  // its children.
  std::function<void(const Json&)> sorted = [&](const Json& value) {
    if (value.is_object()) {
      std::string previous;
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        EXPECT_TRUE(first || previous < it.key()) << it.key();
        previous = it.key();
        first = false;
        sorted(it.value());
      }
    } else if (value.is_array()) {
      for (const Json& element : value) sorted(element);
    }
  };
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const ToolDefinition& tool = tool_catalogue()[i];
    EXPECT_EQ(tool.name, lengths[i].first);
    EXPECT_EQ(tool.description.size(), lengths[i].second) << tool.name;
    EXPECT_EQ(tool_name(tool.tool), tool.name);
    EXPECT_EQ(find_tool(tool.name), tool.tool);
    // The tool without arguments is the one whose schema names no dialect.
    EXPECT_EQ(tool.input_schema.contains("$schema"), tool.tool != Tool::kListServers);
    sorted(tool.input_schema);
  }
}

// ---- tools/call --------------------------------------------------------------------------

struct RoutedCase {
  std::string_view params;
  Tool tool;
  // The arguments after reading. RunArgs is filled in the order server, commands, elevated, cwd,
  // timeout in seconds; std::nullopt stands for a member that was absent or null.
  ToolArgs args;
};

// Reading checks types and not the limits the descriptions promise: an empty command list, a
// timeout of 0 and one of 4294967295 (the largest 32-bit value) reach the runner unchanged.
// Unknown members such as "timeout" are ignored, and list_servers ignores its arguments
// altogether.
TEST_F(JsonRpcSession, ToolsCallHandsTheToolAndItsReadArgumentsToTheRunner) {
  const std::vector<RoutedCase> cases = {
      {R"({"name":"list_servers"})", Tool::kListServers, NoArgs{}},
      {R"({"name":"list_servers","arguments":{"server":5,"x":[1]}})", Tool::kListServers, NoArgs{}},
      {R"({"name":"get_metrics","arguments":{"server":"db"}})", Tool::kGetMetrics,
       ServerArgs{"db"}},
      {R"({"name":"service_status","arguments":{"unit":"nginx.service","server":"db"}})",
       Tool::kServiceStatus, ServiceArgs{"db", "nginx.service"}},
      {R"({"name":"run_command","arguments":{"server":"web","commands":[],"timeout_secs":0}})",
       Tool::kRunCommand, RunArgs{"web", {}, std::nullopt, std::nullopt, 0}},
      {R"({"name":"run_command","arguments":{"server":"web","commands":["ls","df -h"],)"
       R"("elevated":null,"cwd":null,"timeout_secs":null}})",
       Tool::kRunCommand,
       RunArgs{"web", {"ls", "df -h"}, std::nullopt, std::nullopt, std::nullopt}},
      {R"({"name":"run_command","arguments":{"server":"web","commands":["ls"],"elevated":true,)"
       R"("cwd":"/srv","timeout_secs":4294967295,"timeout":5}})",
       Tool::kRunCommand, RunArgs{"web", {"ls"}, true, "/srv", 4294967295u}},
  };
  for (const RoutedCase& c : cases) {
    SCOPED_TRACE(c.params);
    // Emptied for each case, so that the size check below counts this call alone.
    ran.clear();
    EXPECT_EQ(answer(request_body(R"("call-1")", "tools/call", c.params)),
              tool_text_result(R"("call-1")", "ok", false));
    ASSERT_EQ(ran.size(), 1u);
    // The id travels with the invocation, since finish needs it to address the reply.
    EXPECT_EQ(ran[0].id, RequestId{std::string{"call-1"}});
    EXPECT_EQ(ran[0].tool, c.tool);
    EXPECT_EQ(ran[0].args, c.args);
    EXPECT_FALSE(ran[0].stateless);
  }
}

// Bad arguments come back as a tool result with isError set and not as a JSON-RPC error. A timeout
// of -1 or 4294967296 is an integer outside 32 bits and so an invalid value, while 5.5 and "60"
// are of the wrong type. With several members missing, server is the one named; null arguments
// count as empty ones.
TEST_F(JsonRpcSession, UnreadableArgumentsAreAFailedToolResultAndRunNothing) {
  struct Case {
    std::string_view params;
    // The reader's own words, without the common prefix that the check below puts in front.
    std::string_view reader;
  };
  const std::vector<Case> cases = {
      {R"({"name":"run_command"})", "missing field `server`"},
      {R"({"name":"run_command","arguments":null})", "missing field `server`"},
      {R"({"name":"run_command","arguments":{}})", "missing field `server`"},
      {R"({"name":"run_command","arguments":{"commands":["ls"]}})", "missing field `server`"},
      {R"({"name":"run_command","arguments":{"server":"web"}})", "missing field `commands`"},
      {R"({"name":"run_command","arguments":{"server":"web","commands":"ls"}})",
       R"(invalid type: string "ls", expected a sequence)"},
      {R"({"name":"run_command","arguments":{"server":"web","commands":["ls",5]}})",
       "invalid type: integer `5`, expected a string"},
      {R"({"name":"run_command","arguments":{"server":"web","commands":["ls"],)"
       R"("elevated":"true"}})",
       R"(invalid type: string "true", expected a boolean)"},
      {R"({"name":"run_command","arguments":{"server":"web","commands":["ls"],"cwd":5}})",
       "invalid type: integer `5`, expected a string"},
      {R"({"name":"run_command","arguments":{"server":"web","commands":["ls"],)"
       R"("timeout_secs":-1}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"name":"run_command","arguments":{"server":"web","commands":["ls"],)"
       R"("timeout_secs":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"run_command","arguments":{"server":"web","commands":["ls"],)"
       R"("timeout_secs":5.5}})",
       "invalid type: floating point `5.5`, expected u32"},
      {R"({"name":"run_command","arguments":{"server":"web","commands":["ls"],)"
       R"("timeout_secs":"60"}})",
       R"(invalid type: string "60", expected u32)"},
      // Members are read in ascending order of their names: commands before server.
      {R"({"name":"run_command","arguments":{"server":5,"commands":7}})",
       "invalid type: integer `7`, expected a sequence"},
      {R"({"name":"run_command","arguments":{"server":null,"commands":["ls"]}})",
       "invalid type: null, expected a string"},
      {R"({"name":"get_metrics"})", "missing field `server`"},
      {R"({"name":"get_metrics","arguments":{"server":["web"]}})",
       "invalid type: sequence, expected a string"},
      {R"({"name":"service_status","arguments":{"server":"web"}})", "missing field `unit`"},
      {R"({"name":"service_status","arguments":{"unit":"nginx"}})", "missing field `server`"},
      {R"({"name":"service_status","arguments":{"server":"web","unit":{}}})",
       "invalid type: map, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(
        call(c.params),
        tool_text_result("1", "failed to deserialize parameters: " + std::string{c.reader}, true));
  }
  EXPECT_TRUE(ran.empty());
}

// These calls fail before their arguments are read: the name is unknown, or the call itself has
// the wrong shape. Names match exactly, so a capital letter or a trailing space is enough to miss.
// Arguments given as a string are a protocol error, unlike null arguments, which count as none.
TEST_F(JsonRpcSession, ToolsCallRequestErrorsAreProtocolErrors) {
  struct Case {
    std::string_view params;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"name":"Run_command","arguments":{}})", error_json("1", -32602, "tool not found")},
      {R"({"name":"run_command ","arguments":{}})", error_json("1", -32602, "tool not found")},
      {R"({"name":""})", error_json("1", -32602, "tool not found")},
      {R"({"arguments":{}})", error_json("1", -32602, "Invalid params", "name must be a string")},
      {R"({"name":5})", error_json("1", -32602, "Invalid params", "name must be a string")},
      {R"({"name":"list_servers","arguments":"x"})",
       error_json("1", -32602, "Invalid params", "arguments must be an object")},
      {R"([{"name":"list_servers"}])",
       error_json("1", -32602, "Invalid params", "params must be an object")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(call(c.params), c.expected);
  }
  // With no params at all the missing name is reported, not the type of params.
  EXPECT_EQ(answer(request_body("1", "tools/call")),
            error_json("1", -32602, "Invalid params", "name must be a string"));
  EXPECT_TRUE(ran.empty());
}

// An error from the body becomes a failed tool result when two things hold together: its code is
// -32602 and its message begins with the deserialize prefix including the colon. The third and
// fourth cases each break one of the two and stay JSON-RPC errors, with their data passed along
// where there is some.
TEST_F(JsonRpcSession, TheToolBodysOutcomeIsShapedIntoTheResponse) {
  struct Case {
    std::string_view name;
    ToolOutcome outcome;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"failed tool", ToolResult{"server not available to Claude", true},
       tool_text_result("1", "server not available to Claude", true)},
      {"reading failure",
       fail(RpcError{-32602, "failed to deserialize parameters: bad", std::nullopt}),
       tool_text_result("1", "failed to deserialize parameters: bad", true)},
      {"prefix without its colon",
       fail(RpcError{-32602, "failed to deserialize parameters", std::nullopt}),
       error_json("1", -32602, "failed to deserialize parameters")},
      {"prefix under another code",
       fail(RpcError{-32603, "failed to deserialize parameters: x", std::nullopt}),
       error_json("1", -32603, "failed to deserialize parameters: x")},
      {"other error with data", fail(RpcError{-32603, "internal", Json("why")}),
       error_json("1", -32603, "internal", "why")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda refers to an element of the cases table, which lives until the end of the test,
    // so it stays valid for the call below.
    body = [&c](const ToolInvocation&) { return c.outcome; };
    EXPECT_EQ(call(R"({"name":"get_metrics","arguments":{"server":"db"}})"), c.expected);
  }

  // Text that is not valid UTF-8 is written with U+FFFD, never thrown over.
  body = [](const ToolInvocation&) { return ToolOutcome{ToolResult{"caf\xc3", false}}; };
  // The text ends in the middle of a two-byte character; the lone first byte becomes one U+FFFD.
  EXPECT_EQ(call(R"({"name":"list_servers"})"), tool_text_result("1", "caf\xef\xbf\xbd", false));
}

TEST_F(JsonRpcSession, DispatchLeavesTheBodyToTheTransportAndFinishAnswersLater) {
  Body parsed = parse_body(request_body("9223372036854775808", "tools/call",
                                        R"({"name":"run_command","arguments":{"server":"web",)"
                                        R"("commands":["uptime"]}})"),
                           Batches::kRefuse);
  // Taken out of the variant by move. std::get throws if the body was not read as a request.
  Dispatch step = tools.dispatch(std::get<Request>(std::move(parsed.messages.front())));
  auto* invocation = std::get_if<ToolInvocation>(&step);
  ASSERT_NE(invocation, nullptr);
  EXPECT_EQ(invocation->tool, Tool::kRunCommand);
  // Finish needs the invocation and the outcome but no session object, so a slow tool can be
  // answered later. The id is 2^63, one more than a signed 64-bit integer holds, to show that it
  // comes through dispatch and finish unchanged.
  EXPECT_EQ(dump_message(McpTools::finish(*invocation, ToolResult{"exit 0", false}).message),
            tool_text_result("9223372036854775808", "exit 0", false));
}

// ---- Default answers and the `_meta` checks ----------------------------------------------

TEST_F(JsonRpcSession, PingIsAnsweredAndEveryOtherMethodIsNotFound) {
  EXPECT_EQ(answer(request_body("-1", "ping")), R"({"jsonrpc":"2.0","id":-1,"result":{}})");
  // A `_meta` that names no protocol version passes the checks, so a progress token alone does not
  // turn a ping into a stateless request.
  EXPECT_EQ(answer(request_body("2", "ping", R"({"_meta":{"progressToken":1}})")),
            R"({"jsonrpc":"2.0","id":2,"result":{}})");
  // The error's message is the method name as sent, even when that is empty. Method names are
  // matched exactly, so "Ping" and "tools/call/" are unknown. A notification's name sent with an
  // id is a request, and no request method goes by it.
  for (std::string_view method : {"prompts/list",
                                  "prompts/get",
                                  "completion/complete",
                                  "logging/setLevel",
                                  "resources/list",
                                  "resources/templates/list",
                                  "resources/read",
                                  "resources/subscribe",
                                  "resources/unsubscribe",
                                  "resources/directory/read",
                                  "subscriptions/listen",
                                  "tasks/get",
                                  "tasks/update",
                                  "tasks/cancel",
                                  "skills/list",
                                  "skills/get",
                                  "notifications/initialized",
                                  "Ping",
                                  "tools/call/",
                                  ""}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(answer(request_body(R"("x")", method)), error_json(R"("x")", -32601, method));
  }
  // The stateless version has no ping, so naming it in `_meta` makes the same method unknown.
  EXPECT_EQ(answer(request_body("3", "ping", R"({"_meta":)" + std::string{kStatelessMeta} + "}")),
            error_json("3", -32601, "ping"));
  EXPECT_TRUE(ran.empty());
}

TEST_F(JsonRpcSession, MetaVersionsAreCheckedBeforeAnyRequestButInitialize) {
  const std::string supported = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32022,)"
                                R"("message":"Unsupported protocol version","data":{)"
                                R"("requested":"2099-01-01","supported":["2024-11-05",)"
                                R"("2025-03-26","2025-06-18","2025-11-25","2026-07-28"]}}})";
  const std::string unknown_meta =
      R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2099-01-01"}})";
  // The version is checked before the method is looked up: prompts/list, which does not exist
  // here, gets the version error and not -32601.
  EXPECT_EQ(answer(request_body("1", "tools/list", unknown_meta)), supported);
  EXPECT_EQ(answer(request_body("1", "prompts/list", unknown_meta)), supported);
  EXPECT_EQ(answer(request_body("1", "tools/call",
                                R"({"name":"list_servers","_meta":{)"
                                R"("io.modelcontextprotocol/protocolVersion":"2099-01-01"}})")),
            supported);

  const std::string missing = "request _meta is missing or has malformed required fields: ";
  const std::string both =
      missing +
      "io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities";
  // For server/discover the `_meta` fields are required, and a missing or non-object `_meta` lists
  // both. For other methods the check begins once `_meta` has a protocolVersion: the stateless
  // version needs clientCapabilities as an object, so [] is refused. A version given as a number
  // is reported alone, although the capabilities are absent as well.
  struct Case {
    std::string_view method;
    std::string params;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"server/discover", "", both},
      {"server/discover", R"({"_meta":5})", both},
      {"server/discover", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}})",
       missing + "io.modelcontextprotocol/clientCapabilities"},
      {"tools/list",
       R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
       R"("io.modelcontextprotocol/clientCapabilities":[]}})",
       missing + "io.modelcontextprotocol/clientCapabilities"},
      {"ping", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":20260728}})",
       missing + "io.modelcontextprotocol/protocolVersion"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string{c.method} + " " + c.params);
    EXPECT_EQ(answer(request_body("1", c.method, c.params)), error_json("1", -32602, c.message));
  }

  // initialize is not checked: it negotiates whatever its `_meta` says.
  EXPECT_NE(answer(request_body("1", "initialize",
                                R"({"protocolVersion":"2025-06-18","_meta":{)"
                                R"("io.modelcontextprotocol/protocolVersion":"2099-01-01"}})"))
                .find(R"("protocolVersion":"2025-06-18")"),
            std::string::npos);
  EXPECT_TRUE(ran.empty());
}

TEST_F(JsonRpcSession, ServerDiscoverListsTheKnownVersions) {
  // The reply lists five versions, oldest first. It includes 2026-07-28, which a client can use
  // through `_meta` but not get from initialize.
  const std::string params = R"({"_meta":)" + std::string{kStatelessMeta} + "}";
  EXPECT_EQ(answer(request_body(R"("discover-1")", "server/discover", params)),
            R"({"jsonrpc":"2.0","id":"discover-1","result":{"resultType":"complete",)"
            R"("supportedVersions":["2024-11-05","2025-03-26","2025-06-18","2025-11-25",)"
            R"("2026-07-28"],"capabilities":{"tools":{}},)"
            R"("serverInfo":{"name":"brivex","version":"0.3.3"},"instructions":")" +
                std::string{kInstructions} + R"("}})");
}

// ---- Notifications -----------------------------------------------------------------------

TEST(Notifications, InitializedAndCancelledBecomeEventsTheRestNothing) {
  // No event means the notification is dropped without an answer, since a notification has no id
  // to reply to.
  struct Case {
    std::string_view body;
    std::optional<ClientEvent> event;
  };
  // A cancellation needs an id that could belong to a request: without one, or with 1.5, nothing
  // happens. Its reason is optional, and one that is not a string is left out while the
  // cancellation still counts. A tools/call sent without an id is a notification too, and gives no
  // event, so it starts no tool.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ClientInitialized{}},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"abc",)"
       R"("reason":"User requested cancellation"}})",
       CancelRequest{RequestId{std::string{"abc"}}, "User requested cancellation"}},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{)"
       R"("requestId":9223372036854775808}})",
       CancelRequest{RequestId{std::uint64_t{9223372036854775808u}}, std::nullopt}},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":-1,)"
       R"("reason":5}})",
       CancelRequest{RequestId{std::int64_t{-1}}, std::nullopt}},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"x"}})",
       std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1.5}})",
       std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1}})",
       std::nullopt},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"list_servers"}})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Body body = parse_body(c.body, Batches::kRefuse);
    // An assertion and not an expectation, because front() on an empty list would be undefined.
    ASSERT_EQ(body.messages.size(), 1u);
    const auto* notification = std::get_if<Notification>(&body.messages.front());
    ASSERT_NE(notification, nullptr);
    EXPECT_EQ(McpTools::handle_notification(*notification), c.event);
  }
}

}  // namespace
}  // namespace brivex::mcp
