// The local MCP server against real peers: the official SDK client (Node), raw HTTP requests
// over a plain socket, and the page's event subscriber watching the server's lifecycle.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/data_dir.hpp"
#include "core/json_read.hpp"
#include "core/runtime.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/http.hpp"
#include "mcp/read_tools.hpp"
#include "mcp/server.hpp"
#include "mcp/token.hpp"
#include "mcp/tools.hpp"
#include "profiles/store.hpp"
#include "ssh/session_manager.hpp"
#include "support/agent_socket.hpp"
#include "support/run_task.hpp"
#include "support/ssh_site.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

#include "mcp/server_fixture.hpp"

namespace brivex::mcp {
namespace {

namespace asio = boost::asio;

using namespace test_http;
using namespace std::chrono_literals;
using nlohmann::json;

// ---- the SDK client ---------------------------------------------------------------------------

TEST_F(McpServerTest, SdkClientListsToolsCallsListServersAndLosesTheOldTokenOnRegeneration) {
  test::write_text(context->profiles_path, profile_entry("web", 22, true) +
                                               profile_entry("db", 22, false) +
                                               profile_entry("cache", 22, true));
  const auto port = test::free_port();
  ASSERT_TRUE(start(port));
  const std::string first_token = token();

  const auto report = sdk("session", port, first_token);
  ASSERT_TRUE(report.value("ok", false)) << report.dump();
  EXPECT_EQ(report["protocolVersion"], "2025-11-25");
  EXPECT_EQ(report["serverVersion"], json::parse(R"({"name":"brivex","version":"0.3.3"})"));
  EXPECT_EQ(report["capabilities"], json::parse(R"({"tools":{}})"));
  EXPECT_EQ(report["ping"], json::object());
  // Compared as values: the SDK's schema reading may reorder members.
  EXPECT_EQ(report["tools"], json::parse(listed_tools().dump())) << report["tools"].dump(2);
  EXPECT_EQ(report["listServers"],
            json::parse(R"({"content":[{"type":"text","text":"[\n  {\n    \"connected\": false,\n)"
                        R"(    \"name\": \"web\"\n  },\n  {\n    \"connected\": false,\n)"
                        R"(    \"name\": \"cache\"\n  }\n]"}],"isError":false})"));
  EXPECT_EQ(report["unknown"]["code"], -32602) << report["unknown"].dump();
  EXPECT_NE(report["unknown"]["message"].get<std::string>().find("tool not found"),
            std::string::npos)
      << report["unknown"].dump();

  // The page saw the server start and one list_servers call, nothing for the unknown tool.
  const auto seen = take_events();
  ASSERT_EQ(seen.size(), 2u) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen[0], server_event(true, port));
  const auto call = json::parse(seen[1]);
  EXPECT_EQ(call["type"], "call");
  EXPECT_EQ(call["tool"], "list_servers");
  EXPECT_EQ(call["outcome"], "ok") << seen[1];

  const auto second_token = regenerate_token();
  ASSERT_NE(second_token, first_token);
  EXPECT_EQ(token(), second_token);
  EXPECT_EQ(take_events(),
            (std::vector<std::string>{server_event(false, port), server_event(true, port)}));

  const auto refused = sdk("connect", port, first_token);
  EXPECT_FALSE(refused.value("ok", true)) << refused.dump();
  EXPECT_EQ(refused["code"], 401) << refused.dump();
  const auto admitted = sdk("connect", port, second_token);
  EXPECT_TRUE(admitted.value("ok", false)) << admitted.dump();
  EXPECT_EQ(admitted["ping"], json::object());
}

// ---- raw HTTP -------------------------------------------------------------------------------

struct HttpCase {
  std::string label;
  RawRequest request;
  int status;
  std::optional<int> rpc_code = std::nullopt;  // the JSON-RPC error of the answer's body
  std::string allow = {};                      // the Allow header expected
};

// A refusal of the gate: the status alone, an empty body, no challenge.
HttpCase gate(std::string label, RawRequest request, int status) {
  return {std::move(label), std::move(request), status};
}

TEST_F(McpServerTest, RawRequestsAreAnsweredByTheGateAndTheTransport) {
  const auto port = test::free_port();
  ASSERT_TRUE(start(port));
  const std::string legacy = open_session(port, "2025-03-26");
  const std::string current = open_session(port, "2025-06-18");
  ASSERT_FALSE(legacy.empty());
  ASSERT_FALSE(current.empty());
  const std::string batch = "[" + kToolsList + "]";
  const std::string too_large = "Content-Length: " + std::to_string(kMaxRequestBody + 1);

  const std::vector<HttpCase> cases = {
      // The bearer token.
      gate("NoToken", {"POST", "/mcp", {kHost, kAccept, kJson, kClose}, kToolsList}, 401),
      gate("WrongToken",
           {"POST",
            "/mcp",
            {kHost, "Authorization: Bearer x{token}", kAccept, kJson, kClose},
            kToolsList},
           401),
      gate("SecondSpace",
           {"POST",
            "/mcp",
            {kHost, "Authorization: Bearer  {token}", kAccept, kJson, kClose},
            kToolsList},
           401),
      gate("LowerCaseWord",
           {"POST",
            "/mcp",
            {kHost, "Authorization: bearer {token}", kAccept, kJson, kClose},
            kToolsList},
           401),
      gate("TokenAlone",
           {"POST", "/mcp", {kHost, "Authorization: {token}", kAccept, kJson, kClose}, kToolsList},
           401),
      gate("TwoCorrectAuthorizations", {"POST", "/mcp", with(kPost, {kAuth}), kToolsList}, 401),
      // Browsers and foreign names.
      gate("AnyOrigin",
           {"POST", "/mcp", with(kPost, {"Origin: http://127.0.0.1:{port}"}), kToolsList}, 403),
      gate("EmptyOrigin", {"POST", "/mcp", with(kPost, {"Origin:"}), kToolsList}, 403),
      gate("OriginWithoutToken",
           {"POST", "/mcp", {kHost, "Origin: null", kAccept, kJson, kClose}, kToolsList}, 403),
      gate("ForeignHost",
           {"POST",
            "/mcp",
            {"Host: evil.example:{port}", kAuth, kAccept, kJson, kClose},
            kToolsList},
           403),
      gate("ForeignHostOnTheOwnPort",
           {"POST", "/mcp", {"Host: 127.0.0.2:{port}", kAuth, kAccept, kJson, kClose}, kToolsList},
           403),
      // Paths.
      gate("RootWithToken", {"GET", "/", {kHost, kAuth, kClose}, ""}, 404),
      gate("TrailingSlashWithToken", {"GET", "/mcp/", {kHost, kAuth, kClose}, ""}, 404),
      gate("RootWithoutToken", {"GET", "/", {kHost, kClose}, ""}, 401),
      // Bodies: an oversized one is refused from its header, before a byte of it is sent.
      gate("BodyOverTheLimit", {"POST", "/mcp", with(kPost, {too_large}), ""}, 413),
      gate("ChunkedBody",
           {"POST", "/mcp", with(kPost, {"Transfer-Encoding: chunked"}), "0\r\n\r\n"}, 411),
      {"BodyOfExactlyTheLimitIsRead",
       {"POST", "/mcp", with(kPost, {kSession}), std::string(kMaxRequestBody - 1, ' ') + "{"},
       400,
       -32700},
      // The transport.
      {"MalformedJson", {"POST", "/mcp", with(kPost, {kSession}), "{\"jsonrpc\":"}, 400, -32700},
      {"MalformedJsonWithoutSession", {"POST", "/mcp", kPost, "not json"}, 400, -32700},
      {"BatchWithoutSession", {"POST", "/mcp", kPost, batch}, 400, -32600},
      {"BatchIn2025_06_18Session", {"POST", "/mcp", with(kPost, {kSession}), batch}, 400, -32600},
      {"UnknownProtocolVersionHeader",
       {"POST", "/mcp", with(kPost, {kSession, "MCP-Protocol-Version: 2024-01-01"}), kToolsList},
       400,
       -32000},
      {"UnknownSessionPost",
       {"POST", "/mcp", with(kPost, {"Mcp-Session-Id: 00"}), kToolsList},
       404,
       -32001},
      {"UnknownSessionGet",
       {"GET", "/mcp", {kHost, kAuth, "Accept: text/event-stream", "Mcp-Session-Id: 00", kClose}},
       404,
       -32001},
      {"GetWithoutSession",
       {"GET", "/mcp", {kHost, kAuth, "Accept: text/event-stream", kClose}},
       400,
       -32000},
      {"DeleteWithoutSession", {"DELETE", "/mcp", {kHost, kAuth, kClose}}, 400, -32000},
      {"RequestOtherThanInitializeWithoutSession",
       {"POST", "/mcp", kPost, kToolsList},
       400,
       -32000},
      {"PutIsNotAllowed",
       {"PUT", "/mcp", with(kPost, {kSession}), kToolsList},
       405,
       -32000,
       "GET, POST, DELETE"},
      {"WrongAccept",
       {"POST",
        "/mcp",
        {kHost, kAuth, "Accept: application/json", kJson, kSession, kClose},
        kToolsList},
       406,
       -32000},
      {"WrongContentType",
       {"POST",
        "/mcp",
        {kHost, kAuth, kAccept, "Content-Type: text/plain", kSession, kClose},
        kToolsList},
       415,
       -32000},
  };
  const std::map<std::string, std::string> values = {
      {"{port}", std::to_string(port)}, {"{token}", token()}, {"{session}", current}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto reply = http_exchange(port, render(c.request, values));
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.rpc_code) {
      EXPECT_EQ(reply.body, "");
      EXPECT_EQ(reply.header("content-length"), "0");
      EXPECT_EQ(reply.header("www-authenticate"), "");
      continue;
    }
    const auto body = json::parse(reply.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << reply.body;
    EXPECT_EQ(body.value("jsonrpc", ""), "2.0");
    EXPECT_FALSE(body.contains("id")) << reply.body;
    EXPECT_EQ(body["error"]["code"], *c.rpc_code) << reply.body;
    EXPECT_EQ(reply.header("allow"), c.allow);
  }

  // What passes: the accepted host names with any port (a client through a forwarded port
  // names that one) or none, a 2025-03-26 batch, the catalogue's bytes.
  for (const std::string host : {"localhost:{port}", "[::1]:{port}", "127.0.0.1:1", "127.0.0.1",
                                 "localhost:8080", "[::1]", "LocalHost:65535"}) {
    SCOPED_TRACE(host);
    const auto reply = http_exchange(
        port,
        render({"POST", "/mcp", with({"Host: " + host, kAuth, kAccept, kJson, kClose}, {kSession}),
                kToolsList},
               values));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body,
              R"({"jsonrpc":"2.0","id":2,"result":{"tools":)" + listed_tools().dump() + "}}");
  }
  const auto batched = http_exchange(
      port,
      render({"POST", "/mcp", with(kPost, {"Mcp-Session-Id: " + legacy}), batch + ""}, values));
  EXPECT_EQ(batched.status, 200) << batched.body;
  const auto answers = json::parse(batched.body, nullptr, false);
  ASSERT_TRUE(answers.is_array()) << batched.body;
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["id"], 2);
  EXPECT_EQ(answers[0]["result"]["tools"].size(), 4u);
}

TEST_F(McpServerTest, SessionsEndWithDeleteAndTheEventStreamKeepsAlive) {
  const auto port = test::free_port();
  ASSERT_TRUE(start(port));
  const std::string session = open_session(port, "2025-06-18");
  const std::map<std::string, std::string> values = {
      {"{port}", std::to_string(port)}, {"{token}", token()}, {"{session}", session}};

  // The event stream opens with its retry interval; a second one for the session is refused.
  RawConnection stream{port};
  ASSERT_TRUE(stream.send(
      render({"GET", "/mcp", {kHost, kAuth, "Accept: text/event-stream", kSession}}, values)));
  const auto opened = stream.receive();
  EXPECT_EQ(opened.status, 200);
  EXPECT_EQ(opened.header("content-type"), "text/event-stream");
  EXPECT_EQ(opened.body, "retry: 3000\n\n");
  const auto second = http_exchange(
      port, render({"GET", "/mcp", {kHost, kAuth, "Accept: text/event-stream", kSession, kClose}},
                   values));
  EXPECT_EQ(second.status, 409) << second.body;

  const auto ended =
      http_exchange(port, render({"DELETE", "/mcp", {kHost, kAuth, kSession, kClose}}, values));
  EXPECT_EQ(ended.status, 200);
  // The session's stream ends with it, and the session is gone.
  EXPECT_TRUE(stream.sees_close());
  const auto after =
      http_exchange(port, render({"POST", "/mcp", with(kPost, {kSession}), kToolsList}, values));
  EXPECT_EQ(after.status, 404) << after.body;
}

// ---- lifecycle ------------------------------------------------------------------------------

TEST(HttpServerStream, KeepAliveCommentsComeAtTheirIntervalUntilTheServerStops) {
  const auto port = test::free_port();
  boost::asio::ip::tcp::acceptor listener{boost::asio::make_strand(runtime::context()),
                                          {boost::asio::ip::address_v4::loopback(), port}};
  auto slot = std::make_shared<TokenSlot>();
  slot->set("t0ken");
  auto server = std::make_shared<HttpServer>(
      std::move(listener), port, slot, std::bind_front(&run_tool, std::make_shared<ToolContext>()),
      HttpServer::Settings{.keep_alive = 150ms, .retry = std::chrono::milliseconds(3000)});
  auto served = boost::asio::co_spawn(server->executor(), server->serve(), boost::asio::use_future);

  const std::map<std::string, std::string> values = {{"{port}", std::to_string(port)},
                                                     {"{token}", "t0ken"}};
  const auto opened =
      http_exchange(port, render({"POST", "/mcp", kPost, initialize_body("2025-06-18")}, values));
  ASSERT_EQ(opened.status, 200) << opened.body;
  auto with_session = values;
  with_session["{session}"] = opened.header("mcp-session-id");
  RawConnection stream{port};
  // Timed from the request: the stream's head may come late, with its first comments.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(stream.send(render(
      {"GET", "/mcp", {kHost, kAuth, "Accept: text/event-stream", kSession}}, with_session)));
  const auto head = stream.receive();
  EXPECT_EQ(head.status, 200);

  // The retry interval first, then a comment every 150 ms.
  const std::string expected = "retry: 3000\n\n: keep-alive\n\n: keep-alive\n\n: keep-alive\n\n";
  std::string seen = head.body;
  while (seen.size() < expected.size()) {
    const auto more = stream.next_bytes();
    if (more.empty()) break;
    seen += more;
  }
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(seen, expected);
  EXPECT_GE(took, 450ms);
  // At the interval set, not at the default one: three comments at that would take 45 s.
  EXPECT_LT(took, HttpServer::Settings{}.keep_alive);

  // A stop ends the stream at once, not at its next comment, and serving ends with it while
  // the client still holds its end.
  server->stop();
  EXPECT_TRUE(stream.sees_close());
  ASSERT_EQ(served.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(served.get(), std::nullopt);
}

TEST_F(McpServerTest, StartsMovesFailsOnATakenPortAndStopsWithTheRightEvents) {
  const auto first = test::free_port();
  std::uint16_t second = test::free_port();
  while (second == first) second = test::free_port();
  std::uint16_t taken = test::free_port();
  while (taken == first || taken == second) taken = test::free_port();

  ASSERT_TRUE(start(first));
  EXPECT_EQ(take_events(), std::vector<std::string>{server_event(true, first)});
  ASSERT_TRUE(server->status());
  EXPECT_TRUE(server->status()->running);

  ASSERT_TRUE(start(first));
  EXPECT_EQ(take_events(), std::vector<std::string>{}) << "already serving there";

  ASSERT_TRUE(start(second));
  EXPECT_EQ(take_events(),
            (std::vector<std::string>{server_event(false, first), server_event(true, second)}));
  EXPECT_FALSE(RawConnection{first}.connected()) << "the old port is closed";
  EXPECT_EQ(http_exchange(second, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 401);

  const std::string busy = "El puerto " + std::to_string(taken) + " está ocupado";
  {
    PortHolder holder{taken};
    ASSERT_TRUE(holder.held());
    auto failed = start(taken);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
    EXPECT_EQ(failed.error().payload(), busy);
    EXPECT_EQ(take_events(), (std::vector<std::string>{server_event(false, second),
                                                       server_event(false, taken, busy)}));
    auto status = server->status();
    ASSERT_TRUE(status) << status.error().debug();
    EXPECT_FALSE(status->running);
    EXPECT_EQ(status->error, busy);
    EXPECT_FALSE(RawConnection{second}.connected()) << "the previous server was stopped";
  }

  // Stopping a failed server clears the error and tells nothing.
  stop();
  EXPECT_EQ(take_events(), std::vector<std::string>{});
  EXPECT_EQ(server->status()->error, std::nullopt);

  ASSERT_TRUE(start(taken)) << "the port is free again";
  EXPECT_EQ(take_events(), std::vector<std::string>{server_event(true, taken)});
  stop();
  EXPECT_EQ(take_events(), std::vector<std::string>{server_event(false, taken)});
  EXPECT_FALSE(server->status()->running);
  stop();
  EXPECT_EQ(take_events(), std::vector<std::string>{}) << "nothing was running";
}

// A token file that cannot be read keeps the server off, and the status says why, in place
// of a command that could carry no token; the file is left as it is.
TEST_F(McpServerTest, ADamagedTokenFileIsTheStatusError) {
  const auto port = test::free_port();
  const std::string damaged = "\xff\xfe not a token\n";
  test::write_text(server->token_path(), damaged);
  const std::string text =
      "No se pudo leer el token del MCP: Error de entrada/salida: stream did not contain valid "
      "UTF-8";
  auto failed = start(port);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), AppError::io(text));
  EXPECT_EQ(take_events(), std::vector<std::string>{server_event(false, port, text)});
  EXPECT_FALSE(RawConnection{port}.connected());

  auto status = server->status();
  ASSERT_TRUE(status) << status.error().debug();
  EXPECT_FALSE(status->running);
  EXPECT_EQ(status->error, text);
  EXPECT_EQ(status->token, "");
  EXPECT_EQ(status->add_command, "");
  // Once the server was stopped its error is gone; the file still tells it.
  stop();
  status = server->status();
  ASSERT_TRUE(status) << status.error().debug();
  EXPECT_EQ(status->error, text);
  EXPECT_EQ(test::read_text(server->token_path()), damaged);
}

TEST_F(McpServerTest, RestartsOnTheSamePortWhileItsOldConnectionsAreInTimeWait) {
  const auto port = test::free_port();
  ASSERT_TRUE(start(port));
  const std::map<std::string, std::string> values = {
      {"{port}", std::to_string(port)},
      {"{token}", token()},
      {"{session}", open_session(port, "2025-06-18")}};
  // Kept-alive connections and an open event stream, which the stop closes from the
  // server's side without waiting for the clients.
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 3; ++i) {
    auto client = std::make_unique<RawConnection>(port);
    ASSERT_TRUE(
        client->send(render({"POST", "/mcp", {kHost, kAuth, kAccept, kJson}, "{"}, values)));
    EXPECT_EQ(client->receive().status, 400);
    clients.push_back(std::move(client));
  }
  auto stream = std::make_unique<RawConnection>(port);
  ASSERT_TRUE(stream->send(
      render({"GET", "/mcp", {kHost, kAuth, "Accept: text/event-stream", kSession}}, values)));
  EXPECT_EQ(stream->receive().status, 200);
  clients.push_back(std::move(stream));
  // A stop that waited for the clients would end only when it gives up on them.
  const auto stop_began = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_began, McpServer::kStopWait);
  for (auto& client : clients) EXPECT_TRUE(client->sees_close());
  clients.clear();
  ASSERT_TRUE(eventually([&] { return in_time_wait(port); })) << "the server closed first";
  take_events();

  auto restarted = start(port);
  ASSERT_TRUE(restarted) << restarted.error().debug();
  EXPECT_EQ(take_events(), std::vector<std::string>{server_event(true, port)});
  EXPECT_EQ(
      http_exchange(port, render({"POST", "/mcp", kPost, initialize_body("2025-06-18")}, values))
          .status,
      200);
}

// ---- the assistant's connections ------------------------------------------------------------

TEST_F(McpServerTest, ListServersSeesTheAssistantsConnectionsAndAStopClosesThemInNameOrder) {
  test::SshServer ssh;
  test::SshAgent agent;
  (void)test::add_agent_key(ssh, agent);
  sessions = std::make_shared<ssh::SessionManager>(test::agent_settings(agent));
  context->sessions = sessions;

  const std::vector<std::string> names = {"beta", "alpha", "Alpha", "idle"};
  std::string file;
  for (const auto& name : names) file += profile_entry(name, ssh.port(), true);
  test::write_text(context->profiles_path, file);
  auto profiles = profiles::parse_profiles(context->profiles_path);
  ASSERT_TRUE(profiles) << profiles.error().debug();

  // Trust the host key once (every profile names the same server), then connect.
  ASSERT_NO_FATAL_FAILURE(
      test::trust_server_key(ssh, "127.0.0.1", ssh.port(), context->known_hosts_path));
  for (const auto& profile : *profiles) {
    if (profile.name == "idle") continue;
    auto outcome = test::run(sessions->ssh_connect(profile, context->known_hosts_path, true));
    ASSERT_TRUE(std::holds_alternative<ssh::Connected>(outcome)) << profile.name;
  }
  // The user's own connection to beta.
  auto users =
      test::run(sessions->ssh_connect(profiles->front(), context->known_hosts_path, false));
  ASSERT_TRUE(std::holds_alternative<ssh::Connected>(users));

  const auto port = test::free_port();
  ASSERT_TRUE(start(port));
  const auto report = sdk("session", port, token());
  ASSERT_TRUE(report.value("ok", false)) << report.dump();
  const auto listed = json::parse(report["listServers"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(listed,
            json::parse(R"([{"connected":true,"name":"beta"},{"connected":true,"name":"alpha"},
                                    {"connected":true,"name":"Alpha"},{"connected":false,"name":"idle"}])"));
  take_events();

  stop();
  EXPECT_EQ(take_events(),
            (std::vector<std::string>{connection_closed("Alpha"), connection_closed("alpha"),
                                      connection_closed("beta"), server_event(false, port)}));
  EXPECT_FALSE(sessions->get("beta", true));
  auto kept = sessions->get("beta", false);
  ASSERT_TRUE(kept) << "the user's connection survives the stop";
  EXPECT_TRUE(kept->live());
  sessions->remove("beta", false);
}

// A call whose connection is still being made when it is cancelled, or when the server
// stops under it, leaves no assistant connection behind and tells the page of none.
TEST_F(McpServerTest, AConnectUnderwayWhenTheCallOrTheServerStopsIsNotKept) {
  test::SshServer ssh;
  test::SshAgent agent;
  (void)test::add_agent_key(ssh, agent);
  ASSERT_NO_FATAL_FAILURE(
      test::trust_server_key(ssh, "127.0.0.1", ssh.port(), context->known_hosts_path));
  test::write_text(context->profiles_path, profile_entry("web", ssh.port(), true));
  const std::string opened = R"({"type":"connection","profile":"web","open":true})";

  for (const bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "the call cancelled" : "the server stopped");
    // The connect waits in the authentication until the gate opens.
    test::GateAgent gate{agent.socket(), ssh::agent::kSignRequest};
    ssh::ConnectSettings settings;
    settings.agent_socket = [socket = gate.socket()]() -> std::optional<std::filesystem::path> {
      return socket;
    };
    sessions = std::make_shared<ssh::SessionManager>(std::move(settings));
    context->sessions = sessions;
    const auto port = test::free_port();
    ASSERT_TRUE(start(port));
    take_events();

    auto cancel = CancelToken::make();
    auto call = asio::co_spawn(runtime::context(), get_metrics(context, ServerArgs{"web"}, cancel),
                               asio::use_future);
    ASSERT_TRUE(eventually([&] { return gate.held() == 1; })) << "the connect reached the agent";
    if (cancelled) {
      cancel->fire();
      ASSERT_EQ(call.wait_for(kPatience), std::future_status::ready);
    }
    stop();
    gate.open();
    if (!cancelled) {
      ASSERT_EQ(call.wait_for(kPatience), std::future_status::ready);
    }
    auto result = call.get();
    EXPECT_TRUE(result.is_error);
    EXPECT_FALSE(eventually(
        [&] {
          return sessions->find_connection("web", true).kind != ssh::ConnectionLookup::Kind::Absent;
        },
        1500ms))
        << "an assistant connection was stored after the stop";
    const auto taken = take_events();
    EXPECT_EQ(std::count(taken.begin(), taken.end(), opened), 0) << testing::PrintToString(taken);
    EXPECT_TRUE(eventually([&] { return gate.gone() == 1; })) << "the agent is let go";
  }
}

}  // namespace
}  // namespace brivex::mcp
