// The local MCP server against hostile local peers: documents nested to exhaust the stack,
// floods of idle connections and of sessions, badly framed requests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

#include "core/json_read.hpp"
#include "core/runtime.hpp"
#include "mcp/server_fixture.hpp"
#include "mcp/tools.hpp"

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

// ---- floods ---------------------------------------------------------------------------------

// A limit no case reaches: a close then comes only from what the case is about.
constexpr std::chrono::milliseconds kNoLimit = std::chrono::minutes(10);

// An HTTP server of its own, with the limits a case sets.
struct OwnServer {
  explicit OwnServer(HttpServer::Settings settings,
                     std::shared_ptr<ToolContext> context = std::make_shared<ToolContext>()) {
    boost::asio::ip::tcp::acceptor listener{boost::asio::make_strand(runtime::context()),
                                            {boost::asio::ip::address_v4::loopback(), port}};
    auto slot = std::make_shared<TokenSlot>();
    slot->set("t0ken");
    server = std::make_shared<HttpServer>(std::move(listener), port, slot,
                                          std::bind_front(&run_tool, std::move(context)), settings);
    served = boost::asio::co_spawn(server->executor(), server->serve(), boost::asio::use_future);
  }
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;
  ~OwnServer() {
    server->stop();
    served.wait_for(kPatience);
  }

  std::string open_session() {
    const auto reply =
        http_exchange(port, render({"POST", "/mcp", kPost, initialize_body("2025-06-18")}, values));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.header("mcp-session-id");
  }

  int list_tools(const std::string& session) {
    return http_exchange(port, render({"POST", "/mcp", with(kPost, {"Mcp-Session-Id: " + session}),
                                       kToolsList},
                                      values))
        .status;
  }

  std::uint16_t port = test::free_port();
  std::map<std::string, std::string> values = {{"{port}", std::to_string(port)},
                                               {"{token}", "t0ken"}};
  std::shared_ptr<HttpServer> server;
  std::future<std::optional<std::string>> served;
};

// The soft descriptor limit of a desktop session for as long as it lives.
class SoftDescriptorLimit {
 public:
  explicit SoftDescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    set_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  SoftDescriptorLimit(const SoftDescriptorLimit&) = delete;
  SoftDescriptorLimit& operator=(const SoftDescriptorLimit&) = delete;
  ~SoftDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  [[nodiscard]] bool set() const { return set_; }

 private:
  rlimit saved_{};
  bool set_ = false;
};

// Another local process that opens `count` connections to the port and holds them, idle,
// until it is released.
class IdleFlood {
 public:
  IdleFlood(std::uint16_t port, int count) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here on: the parent has threads.
      ::close(ready[0]);
      ::close(release[1]);
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int opened = 0;
      for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) break;
        // The connect waits for the server to take the one before it in.
        timeval limit_time{kPatienceSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit_time, sizeof limit_time);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) ++opened;
      }
      (void)!::write(ready[1], &opened, sizeof opened);
      char byte = 0;
      (void)!::read(release[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    if (pid_ > 0 && ::read(ready[0], &opened_, sizeof opened_) != sizeof opened_) opened_ = 0;
    ::close(ready[0]);
  }
  IdleFlood(const IdleFlood&) = delete;
  IdleFlood& operator=(const IdleFlood&) = delete;
  ~IdleFlood() { end(); }

  [[nodiscard]] int opened() const { return opened_; }

  // Every connection closes with the process.
  void end() {
    if (pid_ <= 0) return;
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  int opened_ = 0;
};

// The header's limit is out of reach: a connection the table has no place for ends only by
// the cut that makes the room.
TEST_F(McpServerTest, TwoThousandIdleConnectionsAtADesktopLimitLeaveTheSdkClientServed) {
  SoftDescriptorLimit desktop{1024};
  ASSERT_TRUE(desktop.set());
  OwnServer own{{.header_limit = kNoLimit}, context};
  const auto port = own.port;
  const std::string own_token = own.values.at("{token}");
  // The connections' threads and their reactors (epoll, its wake-up and timer descriptors)
  // are made once, on first use, and kept: count them as the program's own before the flood.
  for (unsigned i = 0; i < runtime::worker_count(); ++i) {
    boost::asio::steady_timer warm{runtime::pinned_executor()};
  }
  const Usage before = usage();
  // The control: a session without the flood, under the same load.
  const auto alone = std::chrono::steady_clock::now();
  EXPECT_TRUE(sdk("session", port, own_token).value("ok", false));
  const auto control = std::chrono::steady_clock::now() - alone;

  IdleFlood flood{port, 2000};
  ASSERT_EQ(flood.opened(), 2000);
  // The server takes in what the flood sent and closes what has no place; one that kept
  // every connection would hold them for as long as the flood does.
  Usage during = usage();
  EXPECT_TRUE(eventually([&] {
    during = usage();
    return during.descriptors < before.descriptors + HttpServer::kMaxConnections + 16;
  })) << describe("during", during);
  // The rest of the program can still open files.
  const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(file, 0) << std::strerror(errno);
  if (file >= 0) ::close(file);

  const auto began = std::chrono::steady_clock::now();
  const auto report = sdk("session", port, own_token);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(report.value("ok", false)) << report.dump();
  EXPECT_EQ(report["ping"], json::object()) << report.dump();
  // A session beside the flood takes about what one without it took (the control, under the
  // same load): a client queued behind the flood's connections would wait until its request
  // timed out.
  EXPECT_LT(took, control + 2 * HttpServer::kHeaderLimit) << "the client waited for the flood";

  flood.end();
  // The server closes its side as the flood's connections go.
  Usage after = usage();
  EXPECT_TRUE(eventually([&] {
    after = usage();
    return after.descriptors <= before.descriptors + 4;
  })) << describe("after", after);
  const auto ms = [](auto duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  };
  std::cout << "[figures] " << describe("before", before) << "; " << describe("during", during)
            << "; " << describe("after", after) << "; sdk session " << ms(control) << " ms alone, "
            << ms(took) << " ms beside the flood\n";
}

// Another local process sends requests without the token, each on a connection of its own
// that it keeps open after the 401, while the SDK client calls tool after tool on its one
// kept-alive connection: as fast as 1,000 a second into an empty table, and 3,000 a second
// beside a table full of the assistant's idle kept-alive connections, where a new client
// must still find a place. The table is small, so that the flood holds many times its places
// at once however slowly this machine runs it: a server that kept a refused connection for a
// moment, or let the flood's newcomers close each other in the one place idle connections
// left, would lock the client out.
TEST_F(McpServerTest, AFloodOfRequestsWithoutTheTokenLeavesTheSdkClientsCallsServed) {
  constexpr std::size_t kPlaces = 16;
  struct Case {
    std::size_t idle;
    int rate;
  };
  for (const auto& c : {Case{0, 1000}, Case{kPlaces, 3000}}) {
    SCOPED_TRACE(std::to_string(c.idle) + " idle connections");
    OwnServer own{{.max_connections = kPlaces, .idle_limit = kNoLimit}, context};
    const std::string kept_alive =
        render({"POST", "/mcp", {kHost, kAuth, kAccept, kJson}, initialize_body("2025-06-18")},
               own.values);
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (std::size_t i = 0; i < c.idle; ++i) {
      idle.push_back(std::make_unique<RawConnection>(own.port));
      ASSERT_TRUE(idle.back()->send(kept_alive));
      ASSERT_EQ(idle.back()->receive().status, 200) << i;
    }
    json flood;
    std::thread flooder([&] {
      const auto out = test::run_program({BRIVEX_LOAD_CLIENT, std::to_string(own.port), "-",
                                          "--flood", "5", "--connections", "4", "--rate",
                                          std::to_string(c.rate), "--hold-ms", "1500"});
      flood = json::parse(out, nullptr, false);
    });
    // Once the flood's held connections outnumber the table many times over.
    const bool flooding = eventually([&] {
      return sockets_of_port(own.port, false, {kEstablished, kCloseWait}) > c.idle + 4 * kPlaces;
    });
    const auto out =
        flooding ? test::run_program({BRIVEX_NODE, BRIVEX_SDK_CLIENT, "calls",
                                      "http://127.0.0.1:" + std::to_string(own.port) + "/mcp",
                                      own.values.at("{token}"), "3"})
                 : std::string{};
    flooder.join();
    ASSERT_TRUE(flooding) << "the flood never held more than " << 4 * kPlaces << " connections "
                          << flood.dump();
    const auto report = json::parse(out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << out;
    EXPECT_TRUE(report.value("ok", false)) << out;
    EXPECT_EQ(report.value("failures", -1), 0) << out;
    EXPECT_GT(report.value("calls", 0), 0) << out;
    ASSERT_TRUE(flood.is_object()) << flood.dump();
    // Every request of the flood got its answer.
    EXPECT_EQ(flood.value("refused", 0), flood.value("requests", -1)) << flood.dump();
    std::cout << "[figures] " << c.idle << " idle: flood " << flood.dump() << "; sdk "
              << report.value("calls", 0) << " calls in 3 s, " << report.value("failures", -1)
              << " failed\n";
  }
}

// ---- sessions -------------------------------------------------------------------------------

TEST_F(McpServerTest, FiftyThousandInitializeCallsLeaveABoundedNumberOfSessions) {
  const auto port = test::free_port();
  ASSERT_TRUE(start(port));
  const std::map<std::string, std::string> values = {{"{port}", std::to_string(port)},
                                                     {"{token}", token()}};
  // One kept-alive connection, as a client that opens session after session would use.
  RawConnection client{port};
  ASSERT_TRUE(client.connected());
  const std::string request = render(
      {"POST", "/mcp", {kHost, kAuth, kAccept, kJson}, initialize_body("2025-06-18")}, values);
  constexpr int kCalls = 50'000;
  const Usage before = usage();
  Usage during;
  std::string first;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(client.send(request));
    const auto reply = client.receive();
    ASSERT_EQ(reply.status, 200) << i << " " << reply.body;
    if (i == 0) first = reply.header("mcp-session-id");
    if (i == 10'000) during = usage();
  }
  const Usage after = usage();
  std::cout << "[figures] " << describe("before", before) << "; "
            << describe("after 10,000", during) << "; " << describe("after 50,000", after) << "\n";
  // The first sessions made room for the later ones: the first is gone, and memory stopped
  // growing once the registry was full.
  const auto gone = http_exchange(
      port,
      render({"POST", "/mcp", with(kPost, {"Mcp-Session-Id: " + first}), kToolsList}, values));
  EXPECT_EQ(gone.status, 404) << gone.body;
  EXPECT_LT(after.heap_kib, during.heap_kib + 4 * 1024)
      << describe("after 10,000", during) << "; " << describe("after 50,000", after);
#if !defined(__SANITIZE_ADDRESS__) && !defined(BRIVEX_THREAD_SANITIZER)
  // Under AddressSanitizer the resident figure also holds its quarantine of freed blocks
  // (256 MiB), so this bound is the plain build's to check.
  EXPECT_LT(after.rss_kib, during.rss_kib + 4 * 1024)
      << describe("after 10,000", during) << "; " << describe("after 50,000", after);
#endif
}

// ---- the listener's limits, on a server of its own ------------------------------------------

// How long until the peer closes the connection, from `began`; a failure when it does not
// within the receive limit.
std::chrono::milliseconds time_to_close(RawConnection& connection,
                                        std::chrono::steady_clock::time_point began) {
  EXPECT_TRUE(connection.sees_close());
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               began);
}

// Each limit cuts its connection, and its own limit: not the server's default, which is many
// times longer, and for a kept-alive connection not the header's.
TEST(HttpServerLimits, SilentSlowAndIdleConnectionsAreCutInTime) {
  const auto connected = std::chrono::steady_clock::now();
  OwnServer own{{.header_limit = 400ms, .idle_limit = 800ms}};
  RawConnection silent{own.port};
  RawConnection slow{own.port};
  ASSERT_TRUE(slow.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  EXPECT_LT(time_to_close(silent, connected), HttpServer::kHeaderLimit);
  EXPECT_LT(time_to_close(slow, connected), HttpServer::kHeaderLimit);

  // A kept-alive connection gets its idle time, longer than a header's, then no more. Timed
  // from before the request: the idle time starts once the answer has gone.
  RawConnection kept{own.port};
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(kept.send(
      render({"POST", "/mcp", {kHost, kAuth, kAccept, kJson}, initialize_body("2025-06-18")},
             own.values)));
  ASSERT_EQ(kept.receive().status, 200);
  const auto idle = time_to_close(kept, asked);
  EXPECT_GE(idle, 800ms);
  EXPECT_LT(idle, HttpServer::kIdleLimit);
}

// The header's and the idle time's limits are out of reach here: a connection closes only
// to make room.
TEST(HttpServerLimits, AFullTableClosesTheOldestIdleConnectionAndServesTheNewOne) {
  OwnServer own{{.max_connections = 3, .header_limit = kNoLimit, .idle_limit = kNoLimit}};
  RawConnection oldest{own.port};
  std::this_thread::sleep_for(50ms);
  RawConnection middle{own.port};
  const std::string session = own.open_session();  // a third connection, for a moment
  // An open event stream is busy: never closed to make room.
  RawConnection stream{own.port};
  ASSERT_TRUE(stream.send(render(
      {"GET", "/mcp", {kHost, kAuth, "Accept: text/event-stream", "Mcp-Session-Id: " + session}},
      own.values)));
  ASSERT_EQ(stream.receive().status, 200);

  // A fourth: the oldest idle connection makes room, and the newcomer is served.
  const std::string kept_alive = render(
      {"POST", "/mcp", {kHost, kAuth, kAccept, kJson, "Mcp-Session-Id: " + session}, kToolsList},
      own.values);
  RawConnection newcomer{own.port};
  ASSERT_TRUE(newcomer.send(kept_alive));
  EXPECT_EQ(newcomer.receive().status, 200);
  EXPECT_TRUE(oldest.sees_close());
  // The next one: the middle connection goes, not the stream nor the newer newcomer.
  EXPECT_EQ(own.list_tools(session), 200);
  EXPECT_TRUE(middle.sees_close());
  ASSERT_TRUE(newcomer.send(kept_alive));
  EXPECT_EQ(newcomer.receive().status, 200);
}

// A full table closes first a connection that has not passed the gate, then the one that
// has waited longest for its next request, whatever their order of arrival. No limit of
// time closes one here.
TEST(HttpServerLimits, AFullTableClosesAConnectionWithoutARequestFirstThenTheOneIdleLongest) {
  OwnServer own{{.max_connections = 3, .header_limit = kNoLimit, .idle_limit = kNoLimit}};
  const std::string kept_alive = render(
      {"POST", "/mcp", {kHost, kAuth, kAccept, kJson}, initialize_body("2025-06-18")}, own.values);
  RawConnection first{own.port};
  RawConnection second{own.port};
  ASSERT_TRUE(first.send(kept_alive));
  ASSERT_EQ(first.receive().status, 200);
  ASSERT_TRUE(second.send(kept_alive));
  ASSERT_EQ(second.receive().status, 200);
  // The first to come is the last to have been served: the second has waited longest.
  ASSERT_TRUE(first.send(kept_alive));
  ASSERT_EQ(first.receive().status, 200);
  RawConnection silent{own.port};

  RawConnection newcomer{own.port};
  ASSERT_TRUE(newcomer.send(kept_alive));
  EXPECT_EQ(newcomer.receive().status, 200);
  EXPECT_TRUE(silent.sees_close());
  ASSERT_TRUE(first.send(kept_alive));
  EXPECT_EQ(first.receive().status, 200);

  RawConnection next{own.port};
  ASSERT_TRUE(next.send(kept_alive));
  EXPECT_EQ(next.receive().status, 200);
  EXPECT_TRUE(second.sees_close());
  for (RawConnection* kept : {&first, &newcomer}) {
    ASSERT_TRUE(kept->send(kept_alive));
    EXPECT_EQ(kept->receive().status, 200);
  }
}

// A table full of idle kept-alive connections makes room for newcomers by closing the one
// idle longest, not by closing the newcomer before: each new one keeps its place until it
// has sent its request, as long as newcomers hold less than half the table.
TEST(HttpServerLimits, IdleConnectionsMakeRoomForNewcomersUntilTheyHoldHalfTheTable) {
  // Answers and the table's closes always come: they are waited for a minute. Newcomers and
  // idle connections are given as long, so that only the table's choice closes one.
  constexpr auto kAlwaysComes = 60s;
  constexpr int kAlwaysComesSeconds = static_cast<int>(kAlwaysComes.count());
  OwnServer own{{.max_connections = 4, .header_limit = kAlwaysComes, .idle_limit = kAlwaysComes}};
  const std::string kept_alive = render(
      {"POST", "/mcp", {kHost, kAuth, kAccept, kJson}, initialize_body("2025-06-18")}, own.values);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawConnection>(own.port, kAlwaysComesSeconds));
    ASSERT_TRUE(idle.back()->send(kept_alive));
    ASSERT_EQ(idle.back()->receive().status, 200);
  }
  // How many of them the server has closed, once `count` have or after the long wait. Which
  // one goes is the one idle longest as the server saw their answers end, which need not be
  // the order in which this side read them.
  const auto closed = [&](long count) {
    const auto until = std::chrono::steady_clock::now() + kAlwaysComes;
    for (;;) {
      const auto n =
          std::count_if(idle.begin(), idle.end(), [](auto& c) { return c->closed_now(); });
      if (n >= count || std::chrono::steady_clock::now() > until) return n;
      std::this_thread::sleep_for(10ms);
    }
  };
  RawConnection first{own.port, kAlwaysComesSeconds};
  EXPECT_EQ(closed(1), 1);
  // The second newcomer finds the first one still without a request.
  RawConnection second{own.port, kAlwaysComesSeconds};
  EXPECT_EQ(closed(2), 2);
  ASSERT_TRUE(first.send(kept_alive));
  EXPECT_EQ(first.receive().status, 200);
  ASSERT_TRUE(second.send(kept_alive));
  EXPECT_EQ(second.receive().status, 200);
  for (auto& kept : idle) {
    if (kept->closed_now()) continue;
    ASSERT_TRUE(kept->send(kept_alive));
    EXPECT_EQ(kept->receive().status, 200);
  }
}

// A request the gate refuses for its token or its origin is answered and closed at once: it
// holds no place in the table, while its client keeps its end open. Lingering after the
// answer, as other refusals do, would keep the server's end for HttpServer::kLingerTime.
TEST(HttpServerLimits, ARefusedRequestIsClosedAtOnceAndTakesNoPlace) {
  // The connections' threads and their reactors are made on first use: before the count.
  for (unsigned i = 0; i < runtime::worker_count(); ++i) {
    boost::asio::steady_timer warm{runtime::pinned_executor()};
  }
  OwnServer own{{.max_connections = 2}};
  const std::string kept_alive = render(
      {"POST", "/mcp", {kHost, kAuth, kAccept, kJson}, initialize_body("2025-06-18")}, own.values);
  RawConnection assistant{own.port};
  ASSERT_TRUE(assistant.send(kept_alive));
  ASSERT_EQ(assistant.receive().status, 200);
  const std::vector<std::pair<std::string, int>> refusals = {
      {render({"POST", "/mcp", {kHost, kAccept, kJson}, initialize_body("2025-06-18")}, own.values),
       401},
      {render({"POST", "/mcp", {kHost, "Authorization: Bearer x", kAccept, kJson}, "{}"},
              own.values),
       401},
      {render({"POST", "/mcp", {kHost, kAuth, "Origin: http://evil.example", kAccept, kJson}, "{}"},
              own.values),
       403},
  };
  for (const auto& [request, status] : refusals) {
    SCOPED_TRACE(status);
    const auto before = usage().descriptors;
    RawConnection refused{own.port};
    // Timed from before the request: a linger would begin after its answer.
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(refused.send(request));
    EXPECT_EQ(refused.receive().status, status);
    // The server's end is gone while ours stays open.
    EXPECT_TRUE(eventually([&] { return usage().descriptors <= before + 1; }));
    EXPECT_LT(std::chrono::steady_clock::now() - began, HttpServer::kLingerTime);
    // The kept-alive connection was not closed to make room.
    ASSERT_TRUE(assistant.send(kept_alive));
    EXPECT_EQ(assistant.receive().status, 200);
  }
}

// A session opened with its event stream, which keeps it busy, and an idle one.
struct StreamingAndIdle {
  explicit StreamingAndIdle(OwnServer& own) : streaming(own.open_session()) {
    stream = std::make_unique<RawConnection>(own.port);
    const bool sent = stream->send(
        render({"GET",
                "/mcp",
                {kHost, kAuth, "Accept: text/event-stream", "Mcp-Session-Id: " + streaming}},
               own.values));
    streamed = sent && stream->receive().status == 200;
    idle = own.open_session();
  }
  std::string streaming;
  std::unique_ptr<RawConnection> stream;
  bool streamed = false;
  std::string idle;
};

TEST(HttpServerSessions, IdleSessionsExpireBusyOnesStayAndAFullRegistryMakesRoom) {
  // The streaming session must have its stream before it could expire, which the idle limit
  // allows for only where the machine opened both sessions within it: else again with a
  // longer one.
  for (std::chrono::milliseconds limit = 400ms;; limit *= 4) {
    SCOPED_TRACE("idle limit " + std::to_string(limit.count()) + " ms");
    OwnServer own{{.max_sessions = 2, .session_idle_limit = limit}};
    const auto began = std::chrono::steady_clock::now();
    StreamingAndIdle sessions{own};
    if (std::chrono::steady_clock::now() - began >= limit && limit < kPatience) continue;
    ASSERT_TRUE(sessions.streamed);
    std::this_thread::sleep_for(limit + 200ms);
    // The idle one has expired: 404, so that its client starts a new one.
    EXPECT_EQ(own.list_tools(sessions.idle), 404);
    EXPECT_EQ(own.list_tools(sessions.streaming), 200);
    EXPECT_EQ(own.server->session_count(), 1u);
    break;
  }

  // Full: the least recently used idle session makes room, not the busy one. No session
  // expires here.
  OwnServer own{{.max_sessions = 2}};
  StreamingAndIdle sessions{own};
  ASSERT_TRUE(sessions.streamed);
  const std::string third = own.open_session();
  EXPECT_EQ(own.list_tools(sessions.idle), 404);
  EXPECT_EQ(own.list_tools(third), 200);
  EXPECT_EQ(own.list_tools(sessions.streaming), 200);
  EXPECT_EQ(own.server->session_count(), 2u);
}

TEST(HttpServerSessions, ARegistryOfBusySessionsRefusesANewOne) {
  OwnServer own{{.max_sessions = 1}};
  const std::string streaming = own.open_session();
  RawConnection stream{own.port};
  ASSERT_TRUE(stream.send(render(
      {"GET", "/mcp", {kHost, kAuth, "Accept: text/event-stream", "Mcp-Session-Id: " + streaming}},
      own.values)));
  ASSERT_EQ(stream.receive().status, 200);
  const auto refused = http_exchange(
      own.port, render({"POST", "/mcp", kPost, initialize_body("2025-06-18")}, own.values));
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.header("mcp-session-id"), "");
  EXPECT_EQ(own.list_tools(streaming), 200);
}

// ---- badly framed requests ------------------------------------------------------------------

struct FramingCase {
  std::string label;
  std::string request;
  int status;
};

TEST(HttpServerFraming, BadlyFramedRequestsAreAnsweredThenClosedAndHeadHasNoBody) {
  OwnServer own{{}};
  const std::string auth = "Authorization: Bearer t0ken\r\n";
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::vector<FramingCase> cases = {
      {"ConflictingLengths",
       "POST /mcp HTTP/1.1\r\n" + host + auth + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n{}",
       400},
      {"BareLineFeeds", "POST /mcp HTTP/1.1\n" + host + auth + "Content-Length: 2\n\n{}", 400},
      {"BareLineFeedAfterTheRequestLine", "GET /mcp HTTP/1.1\n" + host + auth + "\r\n", 400},
      {"HeaderOverTheLimit",
       "GET /mcp HTTP/1.1\r\n" + host + auth + "X-Filler: " + std::string(70 * 1024, 'x') +
           "\r\n\r\n",
       431},
      {"NoHttpVersion", "GET /mcp\r\n" + host + "\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RawConnection connection{own.port};
    ASSERT_TRUE(connection.send(c.request));
    const auto reply = connection.receive();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("connection"), "close");
    EXPECT_TRUE(connection.sees_close());
  }

  RawConnection head{own.port};
  ASSERT_TRUE(head.send("HEAD /mcp HTTP/1.1\r\n" + host + auth + "Connection: close\r\n\r\n"));
  const auto reply = head.receive();
  EXPECT_EQ(reply.status, 405);
  EXPECT_EQ(reply.header("allow"), "GET, POST, DELETE");
  EXPECT_EQ(reply.body, "");
  EXPECT_TRUE(head.sees_close()) << "no body after the head";
}

}  // namespace
}  // namespace brivex::mcp
