#include "mcp/http.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/runtime.hpp"
#include "core/task_group.hpp"
#include "mcp/protocol.hpp"
#include "mcp/sessions.hpp"
#include "mcp/tools.hpp"

namespace brivex::mcp {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A request's header, the longest the parser takes.
constexpr std::size_t kMaxHeader = std::size_t{64} * 1024;
// What one read of a kept-alive connection's next request takes in at once.
constexpr std::size_t kReadChunk = 4096;
// A body of the largest size takes far less on loopback; a client that stalls is cut.
constexpr auto kBodyLimit = std::chrono::seconds(30);
// Writing an answer: the client must read it within this time.
constexpr auto kWriteLimit = std::chrono::seconds(30);
constexpr std::string_view kAllowedMethods = "GET, POST, DELETE";
constexpr auto kAcceptPause = std::chrono::milliseconds(50);
// After a refusal, how long and how much of what the client still sends is thrown away.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = std::size_t{8} * 1024 * 1024;
constexpr std::size_t kLingerChunk = std::size_t{16} * 1024;

// A tool call's place among its session's calls, for as long as it runs.
struct CallRegistration {
  CallRegistration(Session& s, RequestId call) : session(s), id(std::move(call)) {
    token = session.begin_call(id);
  }
  CallRegistration(const CallRegistration&) = delete;
  CallRegistration& operator=(const CallRegistration&) = delete;
  ~CallRegistration() { session.end_call(id, token); }

  Session& session;
  RequestId id;
  std::shared_ptr<CancelToken> token;
};

using Response = http::response<http::string_body>;

Response status_only(http::status status, unsigned version) {
  Response res{status, version};
  res.content_length(0);
  return res;
}

Response json_response(http::status status, unsigned version, const Json& body) {
  Response res{status, version};
  res.set(http::field::content_type, "application/json");
  res.body() = dump_message(body);
  res.prepare_payload();
  return res;
}

// The status for a request whose header the parser refused, or none when the client went
// silent or away (nothing to answer).
std::optional<http::status> framing_refusal(const beast::error_code& ec) {
  if (ec.category() != beast::http::make_error_code(http::error::bad_method).category() ||
      ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return std::nullopt;
  }
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  return http::status::bad_request;
}

// A transport refusal: the status with a JSON-RPC error that has no id.
Response transport_error(http::status status, unsigned version, int code, std::string message) {
  return json_response(
      status, version,
      error_response(std::nullopt, RpcError{code, std::move(message), {}}).message);
}

bool accepts(std::string_view accept, std::string_view type) {
  return accept.find(type) != std::string_view::npos ||
         accept.find("*/*") != std::string_view::npos;
}

bool is_json_content(std::string_view content_type) {
  const auto end = content_type.find(';');
  auto type = content_type.substr(0, end);
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  std::string lower(type);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "application/json";
}

bool is_error(const mcp::Response& response) { return response.message.contains("error"); }

}  // namespace

// A connection as the listener sees it: idle while it waits for a request.
struct Connection {
  std::weak_ptr<beast::tcp_stream> stream;
  bool idle = true;
};

// Ends a connection from any thread: its pending operation fails and its task closes it.
void cut(const std::shared_ptr<beast::tcp_stream>& stream) {
  asio::post(stream->get_executor(), [stream] {
    beast::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream->socket().cancel(ignored);
  });
}

struct HttpServer::Shared {
  Shared(tcp::acceptor acceptor, std::uint16_t p, std::shared_ptr<TokenSlot> t,
         std::shared_ptr<ToolContext> c, Settings s)
      : listener(std::move(acceptor)),
        port(p),
        token(std::move(t)),
        context(std::move(c)),
        settings(s),
        sessions(SessionLimits{s.max_sessions, s.session_idle_limit}) {}

  tcp::acceptor listener;
  std::uint16_t port;
  std::shared_ptr<TokenSlot> token;
  std::shared_ptr<ToolContext> context;
  Settings settings;
  SessionRegistry sessions;

  std::mutex mutex;
  bool stopping = false;
  bool serve_ended = false;
  // The open connections by arrival, the oldest first. Their tasks, which outlive their
  // entry when a full table closes an idle connection, are `tasks`.
  std::map<std::uint64_t, Connection> connections;
  std::uint64_t next_connection = 0;
  std::shared_ptr<TaskGroup> tasks = std::make_shared<TaskGroup>(listener.get_executor());
  // Tells wait_ended that serving has ended.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ended{
      listener.get_executor(), 1};

  void set_idle(std::uint64_t id, bool idle) {
    std::lock_guard lock{mutex};
    if (auto it = connections.find(id); it != connections.end()) it->second.idle = idle;
  }

  [[nodiscard]] bool is_stopping() {
    std::lock_guard lock{mutex};
    return stopping;
  }

  std::shared_ptr<Session> find_session(std::string_view id) {
    return sessions.find(id, SessionClock::now());
  }
};

namespace {

using SharedPtr = std::shared_ptr<HttpServer::Shared>;

// POST /mcp: JSON-RPC messages.
asio::awaitable<Response> post(const SharedPtr& shared,
                               const http::request<http::string_body>& req) {
  const unsigned v = req.version();
  if (!accepts(req[http::field::accept], "application/json") ||
      !accepts(req[http::field::accept], "text/event-stream")) {
    co_return transport_error(http::status::not_acceptable, v, -32000,
                              "Not Acceptable: Client must accept both application/json and "
                              "text/event-stream");
  }
  if (!is_json_content(req[http::field::content_type])) {
    co_return transport_error(http::status::unsupported_media_type, v, -32000,
                              "Unsupported Media Type: Content-Type must be application/json");
  }
  const auto version_header = req["mcp-protocol-version"];
  if (!version_header.empty() && !is_known_version(version_header)) {
    co_return transport_error(
        http::status::bad_request, v, -32000,
        "Bad Request: Unsupported protocol version: " + std::string(version_header));
  }

  const auto session_id = req["mcp-session-id"];
  std::shared_ptr<Session> session;
  if (!session_id.empty()) {
    session = shared->find_session(session_id);
    if (!session) {
      co_return transport_error(http::status::not_found, v, -32001, "Session not found");
    }
  }
  Body body = parse_body(req.body(), session ? session->tools.batch_policy() : Batches::kRefuse);

  if (!session) {
    // Only an initialize request may come without a session.
    auto* request = body.messages.size() == 1 && !body.batch
                        ? std::get_if<Request>(&body.messages.front())
                        : nullptr;
    if (body.messages.size() == 1 &&
        std::holds_alternative<InvalidMessage>(body.messages.front())) {
      co_return json_response(http::status::bad_request, v,
                              std::get<InvalidMessage>(body.messages.front()).response.message);
    }
    if (request == nullptr || request->method != "initialize") {
      co_return transport_error(http::status::bad_request, v, -32000,
                                "Bad Request: No valid session ID provided");
    }
    auto fresh = std::make_shared<Session>(shared->context, SessionClock::now());
    auto dispatched = fresh->tools.dispatch(std::move(*request));
    auto answer = std::get<mcp::Response>(std::move(dispatched));
    auto res = json_response(http::status::ok, v, answer.message);
    if (!is_error(answer)) {
      std::string id = new_session_id();
      if (id.empty()) {
        co_return transport_error(http::status::internal_server_error, v, -32603,
                                  "Internal error: no random source");
      }
      res.set("Mcp-Session-Id", id);
      if (!shared->sessions.add(std::move(id), std::move(fresh), SessionClock::now())) {
        co_return transport_error(http::status::service_unavailable, v, -32000,
                                  "Service Unavailable: too many sessions in use");
      }
    }
    co_return res;
  }

  const SessionUse use{session, SessionClock::now()};
  std::vector<Json> answers;
  bool any_request = false;
  for (auto& message : body.messages) {
    if (auto* request = std::get_if<Request>(&message)) {
      any_request = true;
      auto dispatched = session->tools.dispatch(std::move(*request));
      if (auto* ready = std::get_if<mcp::Response>(&dispatched)) {
        answers.push_back(std::move(ready->message));
      } else {
        const auto& call = std::get<ToolInvocation>(dispatched);
        const CallRegistration registration{*session, call.id};
        auto outcome = co_await run_tool(shared->context, call, registration.token);
        answers.push_back(McpTools::finish(call, std::move(outcome)).message);
      }
    } else if (auto* invalid = std::get_if<InvalidMessage>(&message)) {
      if (!body.batch)
        co_return json_response(http::status::bad_request, v, invalid->response.message);
      any_request = true;
      answers.push_back(invalid->response.message);
    } else if (auto* notification = std::get_if<Notification>(&message)) {
      const auto event = McpTools::handle_notification(*notification);
      if (const auto* cancel = event ? std::get_if<CancelRequest>(&*event) : nullptr) {
        session->cancel_call(cancel->id);
      }
    }
  }
  if (!any_request) co_return status_only(http::status::accepted, v);
  if (!body.batch) co_return json_response(http::status::ok, v, answers.front());
  co_return json_response(http::status::ok, v, Json(answers));
}

// GET /mcp: the session's event stream. This server sends nothing of its own on it but
// keep-alive comments.
asio::awaitable<void> event_stream(const SharedPtr& shared, beast::tcp_stream& stream,
                                   const http::request<http::string_body>& req,
                                   const std::shared_ptr<Session>& session) {
  http::response<http::empty_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, "text/event-stream");
  res.set(http::field::cache_control, "no-cache");
  res.keep_alive(false);
  http::response_serializer<http::empty_body> serializer{res};
  stream.expires_never();
  auto [ec, n] = co_await http::async_write_header(stream, serializer, kTuple);
  if (ec) co_return;
  const std::string retry = "retry: " + std::to_string(shared->settings.retry.count()) + "\n\n";
  std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(retry), kTuple);
  // A stop ends every session, so the session's end is the one wake-up the wait needs.
  auto tick = std::make_shared<asio::steady_timer>(stream.get_executor());
  session->watch_stream(tick);
  while (!ec && !session->closed() && !shared->is_stopping()) {
    tick->expires_after(shared->settings.keep_alive);
    auto [waited] = co_await tick->async_wait(kTuple);
    if (waited || session->closed()) break;
    static constexpr std::string_view kKeepAlive = ": keep-alive\n\n";
    std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(kKeepAlive), kTuple);
  }
  session->unwatch_stream();
}

// After a refusal: our side is done, and what the client still sends is thrown away unread
// for a moment, so that closing with unread bytes (a reset) cannot destroy the answer.
asio::awaitable<void> linger(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(kLingerTime);
  std::array<char, kLingerChunk> sink{};
  std::size_t discarded = 0;
  while (!ec && discarded < kLingerBytes) {
    std::size_t n = 0;
    std::tie(ec, n) = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    discarded += n;
  }
}

// One connection: requests until it closes, the server stops or a request is refused.
asio::awaitable<void> serve_connection(SharedPtr shared, std::shared_ptr<beast::tcp_stream> stream,
                                       std::uint64_t id) {
  const auto& settings = shared->settings;
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    http::request_parser<http::string_body> parser;
    // No limit while the header is read: the parser would refuse a Content-Length above it
    // before the gate could answer 413. The gate bounds the body; the limit is set after it.
    parser.body_limit(boost::none);
    parser.header_limit(kMaxHeader);
    beast::error_code ec;
    std::size_t n = 0;
    if (!first && buffer.size() == 0) {
      // A kept-alive connection may wait a while for its next request, not for ever.
      stream->expires_after(settings.idle_limit);
      std::tie(ec, n) = co_await stream->async_read_some(buffer.prepare(kReadChunk), kTuple);
      if (ec) break;
      buffer.commit(n);
    }
    // Once a request has begun (or the connection is new) its header comes at once.
    stream->expires_after(settings.header_limit);
    std::tie(ec, n) = co_await http::async_read_header(*stream, buffer, parser, kTuple);
    if (ec) {
      // A header the parser refuses is answered before the close; a silent or vanished
      // client is not.
      if (const auto refusal = framing_refusal(ec)) {
        auto res = status_only(*refusal, 11);
        res.keep_alive(false);
        stream->expires_after(kWriteLimit);
        (void)co_await http::async_write(*stream, res, kTuple);
        co_await linger(*stream);
      }
      break;
    }
    shared->set_idle(id, false);
    auto& req = parser.get();
    const unsigned v = req.version();

    // The gate sees every request first; a refused request's body is never read.
    std::vector<HeaderField> fields;
    for (const auto& field : req) fields.push_back({field.name_string(), field.value()});
    const auto decision = require_bearer_token(*shared->token, GateRequest{req.target(), fields});
    if (decision != GateDecision::Pass) {
      auto res = status_only(static_cast<http::status>(static_cast<unsigned>(decision)), v);
      res.keep_alive(false);
      (void)co_await http::async_write(*stream, res, kTuple);
      co_await linger(*stream);
      break;
    }
    parser.body_limit(kMaxRequestBody);
    stream->expires_after(kBodyLimit);
    std::tie(ec, n) = co_await http::async_read(*stream, buffer, parser, kTuple);
    if (ec) {
      if (ec == http::error::body_limit) {
        auto res = status_only(http::status::payload_too_large, v);
        res.keep_alive(false);
        (void)co_await http::async_write(*stream, res, kTuple);
      }
      break;
    }

    Response res;
    const auto session_id = req["mcp-session-id"];
    switch (req.method()) {
      case http::verb::post: res = co_await post(shared, req); break;
      case http::verb::get: {
        auto session = session_id.empty() ? nullptr : shared->find_session(session_id);
        if (!session) {
          res = session_id.empty()
                    ? transport_error(http::status::bad_request, v, -32000,
                                      "Bad Request: No valid session ID provided")
                    : transport_error(http::status::not_found, v, -32001, "Session not found");
        } else if (!session->open_stream()) {
          res = transport_error(http::status::conflict, v, -32000,
                                "Conflict: Only one SSE stream is allowed per session");
        } else {
          co_await event_stream(shared, *stream, req, session);
          session->close_stream();
          goto done;
        }
        break;
      }
      case http::verb::delete_: {
        if (!session_id.empty() && shared->sessions.remove(session_id)) {
          res = status_only(http::status::ok, v);
        } else {
          res = session_id.empty()
                    ? transport_error(http::status::bad_request, v, -32000,
                                      "Bad Request: No valid session ID provided")
                    : transport_error(http::status::not_found, v, -32001, "Session not found");
        }
        break;
      }
      case http::verb::head:
        // The answer to HEAD has no body.
        res = status_only(http::status::method_not_allowed, v);
        res.set(http::field::allow, kAllowedMethods);
        break;
      default:
        res = transport_error(http::status::method_not_allowed, v, -32000, "Method not allowed.");
        res.set(http::field::allow, kAllowedMethods);
        break;
    }
    res.keep_alive(req.keep_alive() && !shared->is_stopping());
    // A tool call may have taken longer than any read's limit.
    stream->expires_after(kWriteLimit);
    std::tie(ec, n) = co_await http::async_write(*stream, res, kTuple);
    if (ec || !res.keep_alive()) break;
    shared->set_idle(id, true);
  }
done:
  beast::error_code ignored;
  stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream->close();
  std::lock_guard lock{shared->mutex};
  shared->connections.erase(id);
}

// Where a connection's task and its socket run: the one place that decides it.
// A connection and its requests stay on one thread: its reads, the tool call and its writes
// follow each other without waking another thread.
asio::any_io_executor connection_executor(HttpServer::Shared&) {
  return runtime::pinned_executor();
}

}  // namespace

HttpServer::HttpServer(tcp::acceptor listener, std::uint16_t port, std::shared_ptr<TokenSlot> token,
                       std::shared_ptr<ToolContext> context, Settings settings)
    : shared_(std::make_shared<Shared>(std::move(listener), port, std::move(token),
                                       std::move(context), settings)),
      port_(port) {}

HttpServer::~HttpServer() { stop(); }

asio::any_io_executor HttpServer::executor() const { return shared_->listener.get_executor(); }

std::size_t HttpServer::session_count() const { return shared_->sessions.size(); }

asio::awaitable<std::optional<std::string>> HttpServer::serve() {
  auto shared = shared_;
  std::optional<std::string> failure;
  for (;;) {
    auto [ec, socket] =
        co_await shared->listener.async_accept(connection_executor(*shared), kTuple);
    if (ec) {
      if (shared->is_stopping()) break;
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec == asio::error::no_buffer_space) {
        // Out of descriptors or buffers: a moment for them to come back, not a spin.
        asio::steady_timer pause{shared->listener.get_executor(), kAcceptPause};
        (void)co_await pause.async_wait(kTuple);
        continue;
      }
      failure = ec.message();
      break;
    }
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    std::uint64_t id = 0;
    std::shared_ptr<beast::tcp_stream> dropped;
    {
      std::lock_guard lock{shared->mutex};
      if (shared->stopping) break;
      auto& open = shared->connections;
      if (open.size() >= shared->settings.max_connections) {
        // Full: the connection that has waited longest for a request makes room; when every
        // one is busy, the newcomer is turned away.
        const auto oldest = std::find_if(open.begin(), open.end(),
                                         [](const auto& entry) { return entry.second.idle; });
        if (oldest == open.end()) {
          dropped = stream;
        } else {
          dropped = oldest->second.stream.lock();
          open.erase(oldest);
        }
      }
      if (dropped != stream) {
        id = ++shared->next_connection;
        open.emplace(id, Connection{stream});
      }
    }
    if (dropped == stream) {
      beast::error_code ignored;
      stream->socket().close(ignored);
      continue;
    }
    if (dropped) cut(dropped);
    shared->tasks->spawn(stream->get_executor(), serve_connection(shared, stream, id));
  }
  // Serving ends when the open connections have ended, or when a stop gives up on them.
  co_await shared->tasks->wait_all();
  {
    std::lock_guard lock{shared->mutex};
    shared->serve_ended = true;
  }
  (void)shared->ended.try_send(boost::system::error_code{});
  co_return failure;
}

void HttpServer::stop() {
  auto shared = shared_;
  std::vector<std::shared_ptr<beast::tcp_stream>> open;
  {
    std::lock_guard lock{shared->mutex};
    if (shared->stopping) return;
    shared->stopping = true;
    for (auto& [id, connection] : shared->connections) {
      if (auto stream = connection.stream.lock()) open.push_back(std::move(stream));
    }
  }
  shared->sessions.end_all();
  asio::post(shared->listener.get_executor(), [shared] {
    beast::error_code ignored;
    shared->listener.close(ignored);
  });
  for (auto& stream : open) cut(stream);
}

asio::awaitable<bool> HttpServer::wait_ended(std::chrono::milliseconds limit) {
  auto shared = shared_;
  {
    std::lock_guard lock{shared->mutex};
    if (shared->serve_ended) co_return true;
  }
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer{co_await asio::this_coro::executor, limit};
  const auto first = co_await (shared->ended.async_receive(kTuple) || timer.async_wait(kTuple));
  co_return first.index() == 0;
}

void HttpServer::abort() {
  auto shared = shared_;
  stop();
  // Every connection's task is cancelled where it waits, and serving ends without them.
  shared->tasks->cancel_all();
  shared->tasks->abandon();
}

}  // namespace brivex::mcp
