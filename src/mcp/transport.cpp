#include "mcp/transport.hpp"

#include <cassert>
#include <cctype>
#include <utility>

namespace brivex::mcp {
namespace {

using boost::beast::http::status;

constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kEventStreamType = "text/event-stream";
constexpr std::string_view kNoSession = "Bad Request: No valid session ID provided";
constexpr std::string_view kUnknownSession = "Session not found";

Reply status_only(status code) { return Reply{code, std::nullopt, {}, false}; }

Reply json_reply(status code, Json body) { return Reply{code, std::move(body), {}, false}; }

// A transport refusal: the status with a JSON-RPC error that has no id.
Reply refusal(status code, int rpc, std::string_view message) {
  return json_reply(code,
                    error_response(std::nullopt, RpcError{rpc, std::string(message), {}}).message);
}

Reply missing_or_unknown_session(std::string_view id) {
  return id.empty() ? refusal(status::bad_request, rpc_code::kTransportError, kNoSession)
                    : refusal(status::not_found, rpc_code::kSessionNotFound, kUnknownSession);
}

bool accepts(std::string_view accept, std::string_view type) {
  return accept.find(type) != std::string_view::npos ||
         accept.find("*/*") != std::string_view::npos;
}

bool is_json_content(std::string_view content_type) {
  auto type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  std::string lower(type);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == kJsonType;
}

bool is_error(const Response& response) { return response.message.contains("error"); }

}  // namespace

Exchange::Exchange(SessionRegistry& sessions, RequestView request, SessionClock::time_point now,
                   SessionIdSource new_id)
    : sessions_(sessions), request_(request), now_(now), new_id_(new_id) {}

Exchange::~Exchange() { end_call(); }

void Exchange::end_call() {
  if (call_token_) session_->end_call(call_->id, call_token_);
  call_token_.reset();
  call_.reset();
}

std::optional<ExchangeStep> Exchange::begin() {
  const auto id = request_.session_id;
  switch (request_.method) {
    case HttpMethod::kPost:
      if (auto last = begin_post()) return std::move(*last);
      return std::nullopt;
    case HttpMethod::kGet: {
      auto session = id.empty() ? nullptr : sessions_.find(id, now_);
      if (!session) return missing_or_unknown_session(id);
      if (!session->open_stream()) {
        return refusal(status::conflict, rpc_code::kTransportError,
                       "Conflict: Only one SSE stream is allowed per session");
      }
      return OpenStream{std::move(session)};
    }
    case HttpMethod::kDelete:
      if (!id.empty() && sessions_.remove(id)) return status_only(status::ok);
      return missing_or_unknown_session(id);
    case HttpMethod::kHead: {
      // The answer to HEAD has no body.
      auto reply = status_only(status::method_not_allowed);
      reply.allow = true;
      return reply;
    }
    case HttpMethod::kOther: break;
  }
  auto reply =
      refusal(status::method_not_allowed, rpc_code::kTransportError, "Method not allowed.");
  reply.allow = true;
  return reply;
}

// The header rules, the session and the body: the Reply when the request ends there, none
// when the session's messages are to be handled.
std::optional<Reply> Exchange::begin_post() {
  if (!accepts(request_.accept, kJsonType) || !accepts(request_.accept, kEventStreamType)) {
    return refusal(status::not_acceptable, rpc_code::kTransportError,
                   "Not Acceptable: Client must accept both application/json and "
                   "text/event-stream");
  }
  if (!is_json_content(request_.content_type)) {
    return refusal(status::unsupported_media_type, rpc_code::kTransportError,
                   "Unsupported Media Type: Content-Type must be application/json");
  }
  const auto version = request_.protocol_version;
  if (!version.empty() && !is_known_version(version)) {
    return refusal(status::bad_request, rpc_code::kTransportError,
                   "Bad Request: Unsupported protocol version: " + std::string(version));
  }
  if (!request_.session_id.empty()) {
    session_ = sessions_.find(request_.session_id, now_);
    if (!session_) return missing_or_unknown_session(request_.session_id);
  }
  body_ = parse_body(request_.body, session_ ? session_->tools.batch_policy() : Batches::kRefuse);
  if (!session_) {
    // Only an initialize request may come without a session.
    const bool single = body_.messages.size() == 1 && !body_.batch;
    if (body_.messages.size() == 1) {
      if (auto* invalid = std::get_if<InvalidMessage>(&body_.messages.front())) {
        return json_reply(status::bad_request, std::move(invalid->response.message));
      }
    }
    auto* request = single ? std::get_if<Request>(&body_.messages.front()) : nullptr;
    if (request == nullptr || request->method != "initialize") {
      return refusal(status::bad_request, rpc_code::kTransportError, kNoSession);
    }
    return initialize(std::move(*request));
  }
  use_.emplace(session_, now_);
  return std::nullopt;
}

Reply Exchange::initialize(Request request) {
  auto fresh = std::make_shared<Session>(now_);
  auto answer = std::get<Response>(fresh->tools.dispatch(std::move(request)));
  if (is_error(answer)) return json_reply(status::ok, std::move(answer.message));
  std::string id = new_id_();
  if (id.empty()) {
    return refusal(status::internal_server_error, rpc_code::kInternalError,
                   "Internal error: no random source");
  }
  auto reply = json_reply(status::ok, std::move(answer.message));
  reply.session_id = id;
  if (!sessions_.add(std::move(id), std::move(fresh), now_)) {
    return refusal(status::service_unavailable, rpc_code::kTransportError,
                   "Service Unavailable: too many sessions in use");
  }
  return reply;
}

ExchangeStep Exchange::next() {
  assert(!call_ && "finish the tool call before the next step");
  if (!started_) {
    started_ = true;
    if (auto last = begin()) return std::move(*last);
  }
  while (next_message_ < body_.messages.size()) {
    auto& message = body_.messages[next_message_++];
    if (auto* request = std::get_if<Request>(&message)) {
      any_request_ = true;
      auto dispatched = session_->tools.dispatch(std::move(*request));
      if (auto* ready = std::get_if<Response>(&dispatched)) {
        answers_.push_back(std::move(ready->message));
        continue;
      }
      call_.emplace(std::get<ToolInvocation>(std::move(dispatched)));
      call_token_ = session_->begin_call(call_->id);
      return RunTool{*call_, call_token_};
    }
    if (auto* invalid = std::get_if<InvalidMessage>(&message)) {
      if (!body_.batch)
        return json_reply(status::bad_request, std::move(invalid->response.message));
      any_request_ = true;
      answers_.push_back(std::move(invalid->response.message));
    } else if (auto* notification = std::get_if<Notification>(&message)) {
      const auto event = McpTools::handle_notification(*notification);
      if (const auto* cancel = event ? std::get_if<CancelRequest>(&*event) : nullptr) {
        session_->cancel_call(cancel->id);
      }
    }
  }
  use_.reset();
  if (!any_request_) return status_only(status::accepted);
  if (!body_.batch) return json_reply(status::ok, std::move(answers_.front()));
  return json_reply(status::ok, Json(std::move(answers_)));
}

void Exchange::finish(ToolOutcome outcome) {
  assert(call_ && "no tool call to finish");
  answers_.push_back(McpTools::finish(*call_, std::move(outcome)).message);
  end_call();
}

}  // namespace brivex::mcp
