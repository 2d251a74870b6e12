// The streamable-HTTP transport of the MCP endpoint, free of sockets: a request that has
// passed the gate, seen as its method, the few headers the transport reads and its body,
// becomes the reply to write, the session's event stream to serve, or, one at a time, the
// tool calls whose outcomes it waits for. The listener (`http`) does the reading, the
// writing and the running; the rules (Accept, Content-Type, the protocol version header,
// sessions, 202 for a body without requests, batches) are all here.
#pragma once

#include <boost/beast/http/status.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/cancel.hpp"
#include "mcp/protocol.hpp"
#include "mcp/sessions.hpp"

namespace brivex::mcp {

// The methods of the one route; HEAD is told apart because its answer has no body.
enum class HttpMethod : std::uint8_t { kGet, kPost, kDelete, kHead, kOther };

// The Allow header of a method the route does not serve.
inline constexpr std::string_view kAllowedMethods = "GET, POST, DELETE";

// What the transport reads of a request. The views stay valid while the exchange lives.
struct RequestView {
  HttpMethod method = HttpMethod::kOther;
  std::string_view accept;
  std::string_view content_type;
  std::string_view protocol_version;  // MCP-Protocol-Version
  std::string_view session_id;        // Mcp-Session-Id
  std::string_view body;
};

// The answer to write.
struct Reply {
  boost::beast::http::status status = boost::beast::http::status::ok;
  std::optional<Json> body;  // sent as application/json; none is an empty body
  std::string session_id;    // the Mcp-Session-Id of a session this request created
  bool allow = false;        // carries Allow: kAllowedMethods
};

// GET of a session: its event stream, already marked open; whoever serves it closes it
// (Session::close_stream) when it ends.
struct OpenStream {
  std::shared_ptr<Session> session;
};

// A tool body to run; its outcome goes to Exchange::finish before the next step. `cancel`
// fires when the assistant cancels the call or the session ends.
struct RunTool {
  ToolInvocation call;
  std::shared_ptr<CancelToken> cancel;
};

using ExchangeStep = std::variant<Reply, OpenStream, RunTool>;

// A new session's id; empty when there is no random source.
using SessionIdSource = std::string (*)();

// One request's way through the transport. While a POST of a session runs, the session
// counts as in use and does not expire.
class Exchange {
 public:
  // `now` is when the request came, for the session's expiry.
  Exchange(SessionRegistry& sessions, RequestView request, SessionClock::time_point now,
           SessionIdSource new_id = new_session_id);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange();

  // The next step: a RunTool (then finish, then next again), or the last step, a Reply or
  // an OpenStream.
  [[nodiscard]] ExchangeStep next();
  // The outcome of the RunTool that next() handed out.
  void finish(ToolOutcome outcome);

 private:
  [[nodiscard]] std::optional<ExchangeStep> begin();
  [[nodiscard]] std::optional<Reply> begin_post();
  [[nodiscard]] Reply initialize(Request request);
  void end_call();

  SessionRegistry& sessions_;
  RequestView request_;
  SessionClock::time_point now_;
  SessionIdSource new_id_;

  bool started_ = false;
  std::shared_ptr<Session> session_;
  std::optional<SessionUse> use_;
  Body body_;
  std::size_t next_message_ = 0;
  std::vector<Json> answers_;
  bool any_request_ = false;
  // The tool call under way: its invocation and its place among the session's calls.
  std::optional<ToolInvocation> call_;
  std::shared_ptr<CancelToken> call_token_;
};

}  // namespace brivex::mcp
