#include "mcp/http.hpp"

#include <fcntl.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
#include "mcp/protocol.hpp"
#include "mcp/tools.hpp"
#include "platform/random.hpp"

namespace brivex::mcp {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One MCP session: its protocol handler, whether its event stream is open, and the
// cancellation tokens of the tool calls it is running.
struct Session {
  explicit Session(std::shared_ptr<ToolContext> context) : tools(std::move(context)) {}
  McpTools tools;
  std::atomic<bool> stream_open{false};

  // The token of a call that starts; fired at once when the session has ended.
  [[nodiscard]] std::shared_ptr<CancelToken> begin_call(const RequestId& id) {
    auto token = CancelToken::make();
    {
      std::lock_guard lock{mutex_};
      if (!ended_) {
        calls_.emplace(id, token);
        return token;
      }
    }
    token->fire();
    return token;
  }

  void end_call(const RequestId& id, const std::shared_ptr<CancelToken>& token) {
    std::lock_guard lock{mutex_};
    for (auto [it, last] = calls_.equal_range(id); it != last; ++it) {
      if (it->second == token) {
        calls_.erase(it);
        return;
      }
    }
  }

  // notifications/cancelled: a late or unknown id finds nothing.
  void cancel_call(const RequestId& id) {
    std::vector<std::shared_ptr<CancelToken>> fired;
    {
      std::lock_guard lock{mutex_};
      for (auto [it, last] = calls_.equal_range(id); it != last; ++it) fired.push_back(it->second);
    }
    for (auto& token : fired) token->fire();
  }

  [[nodiscard]] bool closed() const {
    std::lock_guard lock{mutex_};
    return ended_;
  }

  // The event stream's keep-alive timer, woken when the session ends.
  void watch_stream(std::shared_ptr<asio::steady_timer> timer) {
    std::lock_guard lock{mutex_};
    stream_timer_ = std::move(timer);
  }
  void unwatch_stream() {
    std::lock_guard lock{mutex_};
    stream_timer_.reset();
  }

  // The session is deleted or the server stops: every call in progress is cancelled and
  // the event stream ends.
  void end() {
    std::multimap<RequestId, std::shared_ptr<CancelToken>> calls;
    std::shared_ptr<asio::steady_timer> timer;
    {
      std::lock_guard lock{mutex_};
      ended_ = true;
      calls.swap(calls_);
      timer = std::move(stream_timer_);
    }
    for (auto& [id, token] : calls) token->fire();
    // On the stream's strand: the stream either sees the end before it waits or is waiting.
    if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }

 private:
  mutable std::mutex mutex_;
  bool ended_ = false;
  std::multimap<RequestId, std::shared_ptr<CancelToken>> calls_;
  std::shared_ptr<asio::steady_timer> stream_timer_;
};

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

std::string new_session_id() {
  std::array<std::uint8_t, 32> bytes{};
  if (!platform::fill_random(bytes)) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (auto b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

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

struct HttpServer::Shared {
  Shared(tcp::acceptor acceptor, std::uint16_t p, std::shared_ptr<TokenSlot> t,
         std::shared_ptr<ToolContext> c, Settings s)
      : listener(std::move(acceptor)),
        port(p),
        token(std::move(t)),
        context(std::move(c)),
        settings(s) {}

  tcp::acceptor listener;
  std::uint16_t port;
  std::shared_ptr<TokenSlot> token;
  std::shared_ptr<ToolContext> context;
  Settings settings;

  std::mutex mutex;
  bool stopping = false;
  bool serve_ended = false;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions;
  std::unordered_map<std::uint64_t, std::weak_ptr<beast::tcp_stream>> connections;
  std::uint64_t next_connection = 0;

  [[nodiscard]] bool is_stopping() {
    std::lock_guard lock{mutex};
    return stopping;
  }

  std::shared_ptr<Session> find_session(std::string_view id) {
    std::lock_guard lock{mutex};
    const auto it = sessions.find(std::string(id));
    return it == sessions.end() ? nullptr : it->second;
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
    auto fresh = std::make_shared<Session>(shared->context);
    auto dispatched = fresh->tools.dispatch(std::move(*request));
    auto answer = std::get<mcp::Response>(std::move(dispatched));
    auto res = json_response(http::status::ok, v, answer.message);
    if (!is_error(answer)) {
      const std::string id = new_session_id();
      if (id.empty()) {
        co_return transport_error(http::status::internal_server_error, v, -32603,
                                  "Internal error: no random source");
      }
      {
        std::lock_guard lock{shared->mutex};
        shared->sessions.emplace(id, std::move(fresh));
      }
      res.set("Mcp-Session-Id", id);
    }
    co_return res;
  }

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
  stream.expires_after(std::chrono::seconds(1));
  std::array<char, 16 * 1024> sink{};
  std::size_t discarded = 0;
  while (!ec && discarded < 8 * 1024 * 1024) {
    std::size_t n = 0;
    std::tie(ec, n) = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    discarded += n;
  }
}

// One connection: requests until it closes, the server stops or a request is refused.
asio::awaitable<void> serve_connection(SharedPtr shared, std::shared_ptr<beast::tcp_stream> stream,
                                       std::uint64_t id) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // No limit while the header is read: the parser would refuse a Content-Length above it
    // before the gate could answer 413. The gate bounds the body; the limit is set after it.
    parser.body_limit(boost::none);
    parser.header_limit(64 * 1024);
    stream->expires_after(std::chrono::seconds(60));
    auto [ec, n] = co_await http::async_read_header(*stream, buffer, parser, kTuple);
    if (ec) break;
    auto& req = parser.get();
    const unsigned v = req.version();

    // The gate sees every request first; a refused request's body is never read.
    std::vector<HeaderField> fields;
    for (const auto& field : req) fields.push_back({field.name_string(), field.value()});
    const auto decision =
        require_bearer_token(*shared->token, shared->port, GateRequest{req.target(), fields});
    if (decision != GateDecision::Pass) {
      auto res = status_only(static_cast<http::status>(static_cast<unsigned>(decision)), v);
      res.keep_alive(false);
      (void)co_await http::async_write(*stream, res, kTuple);
      co_await linger(*stream);
      break;
    }
    parser.body_limit(kMaxRequestBody);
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
        } else if (session->stream_open.exchange(true)) {
          res = transport_error(http::status::conflict, v, -32000,
                                "Conflict: Only one SSE stream is allowed per session");
        } else {
          co_await event_stream(shared, *stream, req, session);
          session->stream_open = false;
          goto done;
        }
        break;
      }
      case http::verb::delete_: {
        std::shared_ptr<Session> ended;
        if (!session_id.empty()) {
          std::lock_guard lock{shared->mutex};
          if (auto it = shared->sessions.find(std::string(session_id));
              it != shared->sessions.end()) {
            ended = std::move(it->second);
            shared->sessions.erase(it);
          }
        }
        if (ended) {
          ended->end();
          res = status_only(http::status::ok, v);
        } else {
          res = session_id.empty()
                    ? transport_error(http::status::bad_request, v, -32000,
                                      "Bad Request: No valid session ID provided")
                    : transport_error(http::status::not_found, v, -32001, "Session not found");
        }
        break;
      }
      default:
        res = transport_error(http::status::method_not_allowed, v, -32000, "Method not allowed.");
        res.set(http::field::allow, "GET, POST, DELETE");
        break;
    }
    res.keep_alive(req.keep_alive() && !shared->is_stopping());
    std::tie(ec, n) = co_await http::async_write(*stream, res, kTuple);
    if (ec || !res.keep_alive()) break;
  }
done:
  beast::error_code ignored;
  stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream->close();
  std::lock_guard lock{shared->mutex};
  shared->connections.erase(id);
}

}  // namespace

HttpServer::HttpServer(tcp::acceptor listener, std::uint16_t port, std::shared_ptr<TokenSlot> token,
                       std::shared_ptr<ToolContext> context, Settings settings)
    : shared_(std::make_shared<Shared>(std::move(listener), port, std::move(token),
                                       std::move(context), settings)),
      port_(port) {}

HttpServer::~HttpServer() { stop(); }

asio::any_io_executor HttpServer::executor() const { return shared_->listener.get_executor(); }

asio::awaitable<std::optional<std::string>> HttpServer::serve() {
  auto shared = shared_;
  std::optional<std::string> failure;
  for (;;) {
    // A connection and its requests stay on one thread: its reads, the tool call and its
    // writes follow each other without waking another thread.
    auto [ec, socket] = co_await shared->listener.async_accept(runtime::pinned_executor(), kTuple);
    if (ec) {
      if (shared->is_stopping()) break;
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec == asio::error::no_buffer_space) {
        asio::steady_timer pause{shared->listener.get_executor(), std::chrono::milliseconds(50)};
        (void)co_await pause.async_wait(kTuple);
        continue;
      }
      failure = ec.message();
      break;
    }
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    std::uint64_t id = 0;
    {
      std::lock_guard lock{shared->mutex};
      if (shared->stopping) break;
      id = ++shared->next_connection;
      shared->connections.emplace(id, stream);
    }
    asio::co_spawn(stream->get_executor(), serve_connection(shared, stream, id), asio::detached);
  }
  // Serving ends when the open connections have ended.
  asio::steady_timer wait{shared->listener.get_executor()};
  for (;;) {
    {
      std::lock_guard lock{shared->mutex};
      if (shared->connections.empty()) {
        shared->serve_ended = true;
        break;
      }
    }
    wait.expires_after(std::chrono::milliseconds(10));
    (void)co_await wait.async_wait(kTuple);
  }
  co_return failure;
}

void HttpServer::stop() {
  auto shared = shared_;
  std::vector<std::shared_ptr<beast::tcp_stream>> open;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock{shared->mutex};
    if (shared->stopping) return;
    shared->stopping = true;
    for (auto& [id, weak] : shared->connections) {
      if (auto stream = weak.lock()) open.push_back(std::move(stream));
    }
    sessions.swap(shared->sessions);
  }
  for (auto& [id, session] : sessions) session->end();
  asio::post(shared->listener.get_executor(), [shared] {
    beast::error_code ignored;
    shared->listener.close(ignored);
  });
  for (auto& stream : open) {
    asio::post(stream->get_executor(), [stream] {
      beast::error_code ignored;
      stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream->socket().cancel(ignored);
    });
  }
}

asio::awaitable<bool> HttpServer::wait_ended(std::chrono::milliseconds limit) {
  auto shared = shared_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer tick{co_await asio::this_coro::executor};
  for (;;) {
    {
      std::lock_guard lock{shared->mutex};
      if (shared->serve_ended) co_return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    tick.expires_after(std::chrono::milliseconds(10));
    (void)co_await tick.async_wait(kTuple);
  }
}

}  // namespace brivex::mcp
