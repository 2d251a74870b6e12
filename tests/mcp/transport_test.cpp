// The streamable-HTTP transport without sockets: the header rules, sessions, 202, batches
// and tool calls, each request an Exchange driven step by step.
#include "mcp/transport.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brivex::mcp {
namespace {

using boost::beast::http::status;
using namespace std::chrono_literals;

// A POST has to accept both types, since the answer may be JSON or an event stream; the refusal
// cases below offer just one of them.
constexpr std::string_view kBothTypes = "application/json, text/event-stream";
constexpr std::string_view kJson = "application/json";
const std::string kToolsList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
const std::string kPing = R"({"jsonrpc":"2.0","id":3,"method":"ping"})";
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// The version is pasted in without escaping, so it must be plain text with no quotes or
// backslashes.
std::string initialize_body(std::string_view version) {
  return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
         std::string(version) + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
}

// The id is pasted in as raw JSON: 7 makes a number, while a string id has to bring its own
// quotes, as "\"a\"" does.
std::string call_body(std::string_view id, std::string_view tool) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"method":"tools/call","params":{"name":")" + std::string(tool) + R"("}})";
}

// The id is raw JSON here too and has to be written as in the call it cancels.
std::string cancel_body(std::string_view id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
         std::string(id) + "}}";
}

// Shared by the tests of one process, so a test that expects a particular id sets it back to 0
// first.
int issued = 0;
std::string counted_id() { return "session-" + std::to_string(++issued); }
// An empty id is how a source reports that it could not make one.
std::string no_random_source() { return {}; }

struct Transport : ::testing::Test {
  // Read once per test and passed to each exchange, so no time passes between requests and the
  // idle limit is never reached by accident.
  SessionClock::time_point now = SessionClock::now();
  // Two sessions are enough to fill the registry, which keeps the test of a full one short.
  SessionRegistry sessions{{.max_sessions = 2, .idle_limit = 10min}};

  // The fields are method, Accept, Content-Type, protocol version, session and body. The version
  // header is left empty, which the transport accepts.
  RequestView post(std::string_view session, std::string_view body) const {
    return {HttpMethod::kPost, kBothTypes, kJson, "", session, body};
  }

  // One request to its last step; every tool it asks for answers `text`.
  ExchangeStep run(RequestView request, const std::string& text = "ok",
                   SessionIdSource id = counted_id) {
    // next() gives either a tool to run or the final step. After each RunTool the result must be
    // handed over with finish() before next() is called again.
    Exchange exchange{sessions, request, now, id};
    auto step = exchange.next();
    while (auto* tool = std::get_if<RunTool>(&step)) {
      // The id is added to the text, so a batch can show that each result reached its own call: id
      // 7 answers "ok 7".
      exchange.finish(ToolResult{text + " " + tool->call.id.to_json().dump(), false});
      step = exchange.next();
    }
    return step;
  }

  // A step that is not a reply fails the test and yields an empty Reply, so the caller's checks
  // still run instead of std::get throwing.
  Reply reply(RequestView request) {
    auto step = run(request);
    EXPECT_TRUE(std::holds_alternative<Reply>(step));
    return std::holds_alternative<Reply>(step) ? std::get<Reply>(step) : Reply{};
  }

  // Returns the id that later requests put in their session field. The initialized notification is
  // not sent, and the requests in these tests work without it.
  std::string open(std::string_view version) {
    const auto body = initialize_body(version);
    const auto answer = reply(post("", body));
    EXPECT_EQ(answer.status, status::ok);
    EXPECT_FALSE(answer.session_id.empty());
    return answer.session_id;
  }
};

struct RefusalCase {
  std::string label;
  RequestView request;
  status code;
  std::optional<int> rpc;  // none: an empty body
  // Set for the methods the endpoint does not support, whose 405 answer has to name the allowed
  // ones.
  bool allow = false;
};

TEST_F(Transport, RequestsBreakingARuleAreRefusedWithTheirStatusAndCode) {
  const std::string session = open("2025-06-18");
  // The batch is valid in itself; it is refused for want of a session in one case and because of
  // the session's protocol version in another.
  const std::string batch = "[" + kToolsList + "]";
  // Apart from the rule it breaks, a case is kept well formed where it can be, so the status
  // points to that rule. A missing session gives 400, while an unknown one gives 404.
  const std::vector<RefusalCase> cases = {
      {"OnlyJsonAccepted",
       {HttpMethod::kPost, "application/json", kJson, "", session, kToolsList},
       status::not_acceptable,
       rpc_code::kTransportError},
      {"OnlyEventStreamAccepted",
       {HttpMethod::kPost, "text/event-stream", kJson, "", session, kToolsList},
       status::not_acceptable,
       rpc_code::kTransportError},
      {"TextPlain",
       {HttpMethod::kPost, kBothTypes, "text/plain", "", session, kToolsList},
       status::unsupported_media_type,
       rpc_code::kTransportError},
      {"UnknownVersionHeader",
       {HttpMethod::kPost, kBothTypes, kJson, "2024-01-01", session, kToolsList},
       status::bad_request,
       rpc_code::kTransportError},
      {"UnknownSession", post("00", kToolsList), status::not_found, rpc_code::kSessionNotFound},
      {"NoSessionNotInitialize", post("", kToolsList), status::bad_request,
       rpc_code::kTransportError},
      {"NoSessionBatch", post("", batch), status::bad_request, rpc_code::kInvalidRequest},
      {"NoSessionMalformed", post("", "not json"), status::bad_request, rpc_code::kParseError},
      {"MalformedInSession", post(session, "{\"jsonrpc\":"), status::bad_request,
       rpc_code::kParseError},
      {"BatchInA2025_06_18Session", post(session, batch), status::bad_request,
       rpc_code::kInvalidRequest},
      {"GetWithoutSession",
       {HttpMethod::kGet, "text/event-stream", "", "", "", ""},
       status::bad_request,
       rpc_code::kTransportError},
      {"GetOfUnknownSession",
       {HttpMethod::kGet, "text/event-stream", "", "", "00", ""},
       status::not_found,
       rpc_code::kSessionNotFound},
      {"DeleteWithoutSession",
       {HttpMethod::kDelete, "", "", "", "", ""},
       status::bad_request,
       rpc_code::kTransportError},
      {"DeleteOfUnknownSession",
       {HttpMethod::kDelete, "", "", "", "00", ""},
       status::not_found,
       rpc_code::kSessionNotFound},
      {"Put",
       {HttpMethod::kOther, kBothTypes, kJson, "", session, kToolsList},
       status::method_not_allowed,
       rpc_code::kTransportError,
       true},
      {"HeadHasNoBody",
       {HttpMethod::kHead, "", "", "", session, ""},
       status::method_not_allowed,
       std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto answer = reply(c.request);
    EXPECT_EQ(answer.status, c.code);
    EXPECT_EQ(answer.allow, c.allow);
    // Even a refusal inside the open session must not send a session id back.
    EXPECT_TRUE(answer.session_id.empty());
    // Fatal on a mismatch, because the lines below dereference the body whenever a code is
    // expected.
    ASSERT_EQ(answer.body.has_value(), c.rpc.has_value());
    if (!c.rpc) continue;
    // These errors belong to the HTTP request rather than to one JSON-RPC call, so they have no id
    // member, not even for a body that had one.
    EXPECT_FALSE(answer.body->contains("id")) << answer.body->dump();
    EXPECT_EQ((*answer.body)["error"]["code"], *c.rpc) << answer.body->dump();
  }
  EXPECT_EQ(sessions.size(), 1u) << "no refusal made or ended a session";
}

TEST_F(Transport, HeaderValuesAreReadAsClientsWriteThem) {
  const std::string session = open("2025-06-18");
  // A wildcard covers both types, a q weight is ignored, letter case does not matter, and
  // parameters may follow the media type with or without spaces.
  for (const auto& [accept, type] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"*/*", kJson},
           {"text/event-stream;q=0.9, application/json", "Application/JSON; charset=utf-8"},
           {kBothTypes, "application/json  ;charset=utf-8"}}) {
    SCOPED_TRACE(std::string(accept) + " | " + std::string(type));
    // Here the version header is sent as well, with the version the session was opened with.
    const auto answer = reply({HttpMethod::kPost, accept, type, "2025-06-18", session, kToolsList});
    EXPECT_EQ(answer.status, status::ok);
    ASSERT_TRUE(answer.body);
    EXPECT_TRUE((*answer.body)["result"].contains("tools"));
  }
}

TEST_F(Transport, InitializeMakesASessionOnlyWhenItSucceedsAndItsIdCanBeMade) {
  // The counter may have been moved by earlier tests, and the id checked below is the first one.
  issued = 0;
  const auto made = reply(post("", initialize_body("2025-06-18")));
  EXPECT_EQ(made.status, status::ok);
  EXPECT_EQ(made.session_id, "session-1");
  EXPECT_EQ((*made.body)["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(sessions.size(), 1u);

  // A failed initialize is answered, and no session is made for it.
  const auto failed =
      reply(post("", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":[]})"));
  // The params are an array instead of an object. That is an error of the JSON-RPC call, so it
  // travels in a normal 200 answer.
  EXPECT_EQ(failed.status, status::ok);
  EXPECT_TRUE(failed.body->contains("error"));
  EXPECT_TRUE(failed.session_id.empty());

  // No random source: 500 and no session.
  auto step = run(post("", initialize_body("2025-06-18")), "ok", no_random_source);
  auto& broken = std::get<Reply>(step);
  EXPECT_EQ(broken.status, status::internal_server_error);
  EXPECT_EQ((*broken.body)["error"]["code"], rpc_code::kInternalError);
  EXPECT_TRUE(broken.session_id.empty());

  // A full registry of busy sessions: 503, and the id is not handed out.
  const auto second = open("2025-06-18");
  // Their open streams keep both busy.
  for (const auto& id : {made.session_id, second}) {
    // The registry holds at most two sessions, and a session with an open stream counts as in use,
    // so neither can make room for a third.
    ASSERT_TRUE(std::holds_alternative<OpenStream>(run({HttpMethod::kGet, "", "", "", id, ""})));
  }
  const auto full = reply(post("", initialize_body("2025-06-18")));
  EXPECT_EQ(full.status, status::service_unavailable);
  EXPECT_EQ((*full.body)["error"]["code"], rpc_code::kTransportError);
  EXPECT_TRUE(full.session_id.empty());
  // Both sessions are still there: the refused initialize pushed neither of them out.
  EXPECT_EQ(sessions.size(), 2u);
}

TEST_F(Transport, ABodyWithoutRequestsIsAcceptedAndAToolCallRunsBetweenTheSteps) {
  const std::string session = open("2025-06-18");
  const auto accepted = reply(post(session, kInitialized));
  // 202 says the message was taken; with no request in the body there is nothing to answer, hence
  // no JSON.
  EXPECT_EQ(accepted.status, status::accepted);
  EXPECT_FALSE(accepted.body);
  EXPECT_EQ(reply(post(session, R"({"jsonrpc":"2.0","id":9,"result":{}})")).status,
            status::accepted)
      << "a client's response is dropped";

  const auto body = call_body("7", "list_servers");
  // Driven by hand instead of through run(), so that other requests can be made between next() and
  // finish(). The body is a named string so that it outlives the statement and stays valid for the
  // later steps.
  Exchange exchange{sessions, post(session, body), now};
  auto step = exchange.next();
  auto* tool = std::get_if<RunTool>(&step);
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->call.tool, Tool::kListServers);
  // The id keeps its JSON type: 7 arrives as an integer, not as the text "7".
  EXPECT_EQ(tool->call.id, RequestId{std::int64_t{7}});
  EXPECT_FALSE(tool->cancel->fired());
  // While the call runs its session is in use, and the assistant's cancellation (another
  // request of the same session) reaches its token.
  EXPECT_TRUE(sessions.find(session, now)->busy());
  EXPECT_EQ(reply(post(session, cancel_body("7"))).status, status::accepted);
  EXPECT_TRUE(tool->cancel->fired());
  // Firing the token does not finish the exchange; it still waits for the tool's result. This one
  // is marked as an error, which shows up as isError inside a 200 answer and not as a JSON-RPC
  // error.
  exchange.finish(ToolResult{"done", true});
  const auto last = exchange.next();
  const auto& answer = std::get<Reply>(last);
  EXPECT_EQ(answer.status, status::ok);
  EXPECT_EQ((*answer.body)["id"], 7);
  EXPECT_EQ((*answer.body)["result"]["content"][0]["text"], "done");
  EXPECT_EQ((*answer.body)["result"]["isError"], true);
  // The session is released once the last step has been taken, so it can count as idle again.
  EXPECT_FALSE(sessions.find(session, now)->busy());
}

TEST_F(Transport, ASessionEndingWhileACallRunsFiresItsToken) {
  const std::string session = open("2025-06-18");
  const auto body = call_body("1", "list_servers");
  Exchange exchange{sessions, post(session, body), now};
  auto step = exchange.next();
  auto& tool = std::get<RunTool>(step);
  // The DELETE is a separate exchange on the same registry, made while the call is still waiting
  // for its result.
  EXPECT_EQ(reply({HttpMethod::kDelete, "", "", "", session, ""}).status, status::ok);
  EXPECT_TRUE(tool.cancel->fired());
  exchange.finish(ToolResult{"late", false});
  // The exchange outlives the session's removal from the registry, so the late result is still
  // delivered to the request that asked for it.
  EXPECT_EQ(std::get<Reply>(exchange.next()).status, status::ok);
  // The id is dead for new requests from the moment of the DELETE.
  EXPECT_EQ(reply(post(session, kToolsList)).status, status::not_found);
}

TEST_F(Transport, ABatchIsAnsweredInOrderWithItsInvalidElementsAndWithoutItsNotifications) {
  // Batches are taken under this protocol version; the same form is refused in a 2025-06-18
  // session.
  const std::string session = open("2025-03-26");
  // Five elements: a call, a ping, a notification, an object without a method, and a second call.
  // The notification gets no answer, so four are expected.
  const std::string batch = "[" + call_body("\"a\"", "list_servers") + "," + kPing + "," +
                            kInitialized + ",{\"jsonrpc\":\"2.0\",\"id\":4}," +
                            call_body("\"b\"", "list_servers") + "]";
  const auto answer = reply(post(session, batch));
  ASSERT_EQ(answer.status, status::ok);
  ASSERT_TRUE(answer.body && answer.body->is_array()) << answer.body->dump();
  const auto& answers = *answer.body;
  ASSERT_EQ(answers.size(), 4u) << answers.dump();
  // The text ends in the id as JSON, so a string id keeps its quotes.
  EXPECT_EQ(answers[0]["result"]["content"][0]["text"], "ok \"a\"");
  EXPECT_EQ(answers[1]["id"], 3);
  EXPECT_TRUE(answers[1].contains("result"));
  // The element without a method takes its place among the answers as an error and does not stop
  // the call after it.
  EXPECT_EQ(answers[2]["error"]["code"], rpc_code::kInvalidRequest);
  EXPECT_EQ(answers[3]["result"]["content"][0]["text"], "ok \"b\"");

  // A batch of notifications only is accepted like a single one.
  EXPECT_EQ(reply(post(session, "[" + kInitialized + "]")).status, status::accepted);
}

TEST_F(Transport, AnEventStreamIsOnePerSessionUntilItCloses) {
  const std::string session = open("2025-06-18");
  const RequestView get{HttpMethod::kGet, "text/event-stream", "", "", session, ""};
  // Kept in a local variable because stream points into it.
  auto first = run(get);
  auto* stream = std::get_if<OpenStream>(&first);
  ASSERT_NE(stream, nullptr);
  // The step carries the registry's own session object, so closing the stream through it changes
  // what the next GET finds.
  EXPECT_EQ(stream->session, sessions.find(session, now));
  // While the first stream is open, a second GET for the same session is answered with 409.
  const auto second = reply(get);
  EXPECT_EQ(second.status, status::conflict);
  EXPECT_EQ((*second.body)["error"]["code"], rpc_code::kTransportError);
  // Closing the stream frees the session's single place, so the same GET opens a new one.
  stream->session->close_stream();
  EXPECT_TRUE(std::holds_alternative<OpenStream>(run(get)));
}

}  // namespace
}  // namespace brivex::mcp
