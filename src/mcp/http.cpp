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
#include "mcp/transport.hpp"

namespace brivex::mcp {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;
using runtime::kTuple;

// The version of an answer to a request whose own version could not be read.
constexpr unsigned kHttp11 = 11;
// A request's header, the longest the parser takes.
constexpr std::size_t kMaxHeader = std::size_t{64} * 1024;
// What one read of a kept-alive connection's next request takes in at once.
constexpr std::size_t kReadChunk = 4096;
// A body of the largest size takes far less on loopback; a client that stalls is cut.
constexpr auto kBodyLimit = std::chrono::seconds(30);
// Writing an answer: the client must read it within this time.
constexpr auto kWriteLimit = std::chrono::seconds(30);
constexpr auto kAcceptPause = std::chrono::milliseconds(50);
// After a refusal, how much of what the client still sends is thrown away, at most for
// HttpServer::kLingerTime.
constexpr std::size_t kLingerBytes = std::size_t{8} * 1024 * 1024;
constexpr std::size_t kLingerChunk = std::size_t{16} * 1024;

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

// The transport's reply as the response to write.
Response to_response(const Reply& reply, unsigned version) {
  if (!reply.body) {
    auto res = status_only(reply.status, version);
    if (reply.allow) res.set(http::field::allow, kAllowedMethods);
    return res;
  }
  auto res = json_response(reply.status, version, *reply.body);
  if (!reply.session_id.empty()) res.set("Mcp-Session-Id", reply.session_id);
  if (reply.allow) res.set(http::field::allow, kAllowedMethods);
  return res;
}

HttpMethod method_of(http::verb verb) {
  switch (verb) {
    case http::verb::get: return HttpMethod::kGet;
    case http::verb::post: return HttpMethod::kPost;
    case http::verb::delete_: return HttpMethod::kDelete;
    case http::verb::head: return HttpMethod::kHead;
    default: return HttpMethod::kOther;
  }
}

}  // namespace

// A connection as the listener sees it. Until a request of it has passed the gate it is
// nobody's, a newcomer: never busy, and the first to go when the table is full and
// newcomers hold half of it. Afterwards it is busy while a request runs and idle, since
// `since`, while it waits for the next one.
struct Connection {
  enum class State : std::uint8_t { kUngated, kBusy, kIdle };
  std::weak_ptr<beast::tcp_stream> stream;
  State state = State::kUngated;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
};

// The connection a full table closes to make room, none when every one is busy. Newcomers
// (not past the gate yet) are closed oldest first, so that a flood of them cannot close the
// assistant's connections; but they keep half the table: while they hold less, the one idle
// longest goes first. Otherwise a table of idle kept-alive connections would leave a flood
// and a new client one place to share, where each arrival closes the one before it has
// had time to send its request.
template <class Table>
typename Table::iterator to_make_room(Table& open) {
  using State = Connection::State;
  auto oldest_newcomer = open.end();
  auto idle_longest = open.end();
  std::size_t newcomers = 0;
  for (auto it = open.begin(); it != open.end(); ++it) {
    const Connection& c = it->second;
    if (c.state == State::kUngated) {
      if (newcomers++ == 0) oldest_newcomer = it;  // by arrival: the map's order
    } else if (c.state == State::kIdle &&
               (idle_longest == open.end() || c.since < idle_longest->second.since)) {
      idle_longest = it;
    }
  }
  const bool newcomers_crowded = newcomers >= open.size() / 2;
  if (idle_longest != open.end() && (!newcomers_crowded || oldest_newcomer == open.end())) {
    return idle_longest;
  }
  return oldest_newcomer;
}

// Ends a connection from any thread: its pending operation fails and its task closes it.
void cut(const std::shared_ptr<beast::tcp_stream>& stream) {
  asio::post(stream->get_executor(), [stream] {
    beast::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream->socket().cancel(ignored);
  });
}

struct HttpServer::Shared {
  Shared(tcp::acceptor acceptor, std::uint16_t p, std::shared_ptr<TokenSlot> t, ToolRunner r,
         Settings s)
      : listener(std::move(acceptor)),
        port(p),
        token(std::move(t)),
        run_tool(std::move(r)),
        settings(s),
        sessions(SessionLimits{s.max_sessions, s.session_idle_limit}) {}

  tcp::acceptor listener;
  std::uint16_t port;
  std::shared_ptr<TokenSlot> token;
  ToolRunner run_tool;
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

  void set_state(std::uint64_t id, Connection::State state) {
    std::lock_guard lock{mutex};
    if (auto it = connections.find(id); it != connections.end()) {
      it->second.state = state;
      it->second.since = std::chrono::steady_clock::now();
    }
  }

  [[nodiscard]] bool is_stopping() {
    std::lock_guard lock{mutex};
    return stopping;
  }
};

namespace {

using SharedPtr = std::shared_ptr<HttpServer::Shared>;

// GET /mcp: the session's event stream. This server sends nothing of its own on it but
// keep-alive comments.
asio::awaitable<void> event_stream(SharedPtr shared, std::shared_ptr<beast::tcp_stream> stream,
                                   unsigned version, std::shared_ptr<Session> session) {
  http::response<http::empty_body> res{http::status::ok, version};
  res.set(http::field::content_type, "text/event-stream");
  res.set(http::field::cache_control, "no-cache");
  res.keep_alive(false);
  http::response_serializer<http::empty_body> serializer{res};
  stream->expires_never();
  auto [ec, n] = co_await http::async_write_header(*stream, serializer, kTuple);
  if (ec) co_return;
  const std::string retry = "retry: " + std::to_string(shared->settings.retry.count()) + "\n\n";
  std::tie(ec, n) = co_await asio::async_write(*stream, asio::buffer(retry), kTuple);
  // A stop ends every session, so the session's end is the one wake-up the wait needs.
  auto tick = std::make_shared<asio::steady_timer>(stream->get_executor());
  session->watch_stream(tick);
  while (!ec && !session->closed() && !shared->is_stopping()) {
    tick->expires_after(shared->settings.keep_alive);
    auto [waited] = co_await tick->async_wait(kTuple);
    if (waited || session->closed()) break;
    static constexpr std::string_view kKeepAlive = ": keep-alive\n\n";
    std::tie(ec, n) = co_await asio::async_write(*stream, asio::buffer(kKeepAlive), kTuple);
  }
  session->unwatch_stream();
}

// After a refusal: our side is done, and what the client still sends is thrown away unread
// for a moment, so that closing with unread bytes (a reset) cannot destroy the answer.
// Only for a client that has shown the token or has not got that far: a request the gate
// refuses is closed at once (`close_refused`).
asio::awaitable<void> linger(std::shared_ptr<beast::tcp_stream> stream) {
  beast::error_code ec;
  stream->socket().shutdown(tcp::socket::shutdown_send, ec);
  stream->expires_after(HttpServer::kLingerTime);
  std::array<char, kLingerChunk> sink{};
  std::size_t discarded = 0;
  while (!ec && discarded < kLingerBytes) {
    std::size_t n = 0;
    std::tie(ec, n) = co_await stream->async_read_some(asio::buffer(sink), kTuple);
    discarded += n;
  }
}

// After the gate's refusal: the answer and our end go out at once, and what of the request
// has already come is read, so that the close sends no reset; nothing is waited for. A
// client that sends on gets a reset, which no longer matters: it has the answer.
void close_refused(beast::tcp_stream& stream) {
  beast::error_code ec;
  auto& socket = stream.socket();
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.non_blocking(true, ec);
  std::array<char, kLingerChunk> sink{};
  std::size_t discarded = 0;
  while (!ec && discarded < kLingerBytes) discarded += socket.read_some(asio::buffer(sink), ec);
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
        auto res = status_only(*refusal, kHttp11);
        res.keep_alive(false);
        stream->expires_after(kWriteLimit);
        (void)co_await http::async_write(*stream, res, kTuple);
        co_await linger(stream);
      }
      break;
    }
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
      if (decision == GateDecision::Forbidden || decision == GateDecision::Unauthorized) {
        close_refused(*stream);
      } else {
        co_await linger(stream);
      }
      break;
    }
    shared->set_state(id, Connection::State::kBusy);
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

    Exchange exchange{shared->sessions,
                      RequestView{.method = method_of(req.method()),
                                  .accept = req[http::field::accept],
                                  .content_type = req[http::field::content_type],
                                  .protocol_version = req["mcp-protocol-version"],
                                  .session_id = req["mcp-session-id"],
                                  .body = req.body()},
                      SessionClock::now()};
    auto step = exchange.next();
    while (auto* tool = std::get_if<RunTool>(&step)) {
      exchange.finish(co_await shared->run_tool(std::move(tool->call), tool->cancel));
      step = exchange.next();
    }
    if (auto* open = std::get_if<OpenStream>(&step)) {
      co_await event_stream(shared, stream, v, open->session);
      open->session->close_stream();
      break;
    }
    auto res = to_response(std::get<Reply>(step), v);
    res.keep_alive(req.keep_alive() && !shared->is_stopping());
    // A tool call may have taken longer than any read's limit.
    stream->expires_after(kWriteLimit);
    std::tie(ec, n) = co_await http::async_write(*stream, res, kTuple);
    if (ec || !res.keep_alive()) break;
    shared->set_state(id, Connection::State::kIdle);
  }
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
                       ToolRunner run_tool, Settings settings)
    : shared_(std::make_shared<Shared>(std::move(listener), port, std::move(token),
                                       std::move(run_tool), settings)),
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
        // Full: a connection makes room (to_make_room); when every one is busy, the
        // newcomer is turned away.
        const auto room = to_make_room(open);
        if (room == open.end()) {
          dropped = stream;
        } else {
          dropped = room->second.stream.lock();
          open.erase(room);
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
