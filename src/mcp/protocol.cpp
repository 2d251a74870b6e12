/*
 * Turns a client's JSON text into typed JSON-RPC messages and answers the requests among them.
 * parse_body sorts each message with classify; a malformed one becomes an entry that already holds
 * its error response. McpTools::dispatch takes a Request and returns either a finished Response or
 * a ToolInvocation, which the caller runs before handing the outcome to McpTools::finish. The
 * state kept between calls is the negotiated version, guarded by a mutex: initialize writes it,
 * and batch_policy and dispatch read it, so what a session may send depends on an earlier
 * initialize.
 */
#include "mcp/protocol.hpp"

#include <algorithm>
#include <utility>

#include "core/json_read.hpp"
#include "core/version.hpp"

namespace brivex::mcp {
namespace {

constexpr std::string_view kServerName = "brivex";
constexpr std::string_view kServerVersion = kVersion;
constexpr std::string_view kInstructions =
    "Brivex gives Claude controlled access to the user's servers. Use list_servers first. "
    "run_command waits for the user's approval in Brivex; batch related commands in one call.";

// The version a client asking for an unknown one is answered with: the server's own
// version when it still has the handshake, else the newest known version that has one.
constexpr std::string_view kNewestVersion = kProtocolVersions.back();
// Versions are dates written year first, so comparing them as text orders them by time. The loop
// keeps the last match, not the greatest, so kProtocolVersions must be listed oldest first.
constexpr std::string_view kFallbackVersion = [] {
  if (kNewestVersion < kStatelessVersion) return kNewestVersion;
  std::string_view newest;
  for (std::string_view v : kProtocolVersions) {
    if (v < kStatelessVersion) newest = v;
  }
  return newest;
}();
// Stops the build when a change to the version table moves the fallback, since that changes what
// clients are answered.
static_assert(kFallbackVersion == "2025-11-25");

// The only version whose transport carries batches: they came with 2025-03-26 and left
// with 2025-06-18.
constexpr std::string_view kBatchVersion = "2025-03-26";

// An error message that makes a tools/call answer a failed tool result.
constexpr std::string_view kDeserializePrefix = "failed to deserialize parameters:";
// The prefix ends at the colon. dispatch adds the space and the detail after it, and finish
// recognises the message by this exact start, so both must use the constant.
static_assert(kDeserializePrefix.size() == 33);

Json supported_versions() {
  Json versions = Json::array();
  for (std::string_view v : kProtocolVersions) versions.push_back(v);
  return versions;
}

// The reason travels in the error's data; the message keeps the fixed text that belongs to the
// code.
RpcError invalid_request(std::string reason) {
  return {rpc_code::kInvalidRequest, "Invalid Request", Json(std::move(reason))};
}

RpcError invalid_params(std::string reason) {
  return {rpc_code::kInvalidParams, "Invalid params", Json(std::move(reason))};
}

// The message is the bare method name, and there is no data.
RpcError method_not_found(std::string_view method) {
  return {rpc_code::kMethodNotFound, std::string{method}, std::nullopt};
}

// Wraps the error as a message of its own, so that parsing has no separate failure path and one
// bad element of a batch leaves the others standing.
Message invalid(const std::optional<RequestId>& id, const RpcError& error) {
  return InvalidMessage{error_response(id, error)};
}

// ---- Framing -------------------------------------------------------------------------

Message classify(Json message, bool in_batch) {
  if (!message.is_object()) {
    return invalid(std::nullopt, invalid_request("a message must be a JSON object"));
  }
  const auto id_member = message.find("id");
  const bool has_id = id_member != message.end();
  // An id can be present and still unusable, such as null or 1.5: then has_id is true while id is
  // empty. The two are kept apart because only a missing id makes a notification. The id is read
  // before the other checks so that their errors can carry it.
  const std::optional<RequestId> id = has_id ? RequestId::from_json(*id_member) : std::nullopt;

  const auto version = message.find("jsonrpc");
  if (version == message.end() || !version->is_string() || *version != "2.0") {
    return invalid(id, invalid_request("jsonrpc must be \"2.0\""));
  }

  const auto method = message.find("method");
  if (method != message.end()) {
    if (!method->is_string()) return invalid(id, invalid_request("method must be a string"));
    Json params;  // null: absent
    if (const auto p = message.find("params"); p != message.end()) {
      if (!p->is_object() && !p->is_array() && !p->is_null()) {
        return invalid(id, invalid_request("params must be an object or an array"));
      }
      // Moving the value out leaves the member itself in place, so the `method` iterator found
      // earlier stays valid for the read below.
      params = std::move(*p);
    }
    std::string name = method->get<std::string>();
    if (!has_id) return Notification{std::move(name), std::move(params)};
    // Answered as an error and not taken for a notification:
    // {"jsonrpc":"2.0","method":"ping","id":null} has an id member, so its sender expects an
    // answer.
    if (!id) return invalid(std::nullopt, invalid_request("id must be a string or an integer"));
    if (in_batch && name == "initialize") {
      return invalid(id, invalid_request("initialize must not be part of a batch"));
    }
    return Request{*id, std::move(name), std::move(params)};
  }

  const bool has_result = message.contains("result");
  const bool has_error = message.contains("error");
  // Exactly one of result and error must be there. A null id is let through with an empty id,
  // while an id such as 1.5 falls to the error below.
  if (has_id && has_result != has_error && (id || id_member->is_null())) {
    return ClientResponse{id};
  }
  return invalid(id,
                 invalid_request("a message needs a method, or an id with a result or an error"));
}

// ---- The handler -----------------------------------------------------------------------

// The object of a request's params: null for none, the object itself, or an error for an
// array (every method of this server takes named parameters).
Expected<const Json*, RpcError> object_params(const Json& params) {
  if (params.is_array()) return fail(invalid_params("params must be an object"));
  // The pointer leads into the caller's params, so the request must outlive it and its params must
  // not be moved meanwhile.
  return params.is_object() ? &params : nullptr;
}

const Json* find_member(const Json* object, std::string_view key) {
  // Taking null and non-objects lets lookups be chained without a check between them: missing
  // params give a null `_meta`, which gives a null version.
  if (object == nullptr || !object->is_object()) return nullptr;
  const auto it = object->find(std::string{key});
  return it == object->end() ? nullptr : &*it;
}

// The checks made before any request other than initialize is dispatched: the version
// named in `_meta` must be known, and server/discover as well as every request of the
// stateless version must carry the `_meta` fields that version requires.
std::optional<RpcError> check_meta(std::string_view method, const Json* meta) {
  const Json* version = find_member(meta, kMetaProtocolVersion);
  // Only a string can be an unknown version; one of another type is reported further down as a
  // malformed field.
  if (version != nullptr && version->is_string() &&
      !is_known_version(version->get_ref<const std::string&>())) {
    Json data = Json::object();
    data["requested"] = *version;
    data["supported"] = supported_versions();
    return RpcError{rpc_code::kUnsupportedProtocolVersion, "Unsupported protocol version",
                    std::move(data)};
  }
  const bool names_stateless = version != nullptr && version->is_string() &&
                               version->get_ref<const std::string&>() == kStatelessVersion;
  std::vector<std::string_view> faulty;
  // With no `_meta` at all, server/discover collects both fields here, and the error names them
  // together, separated by a comma.
  if (method == "server/discover" || names_stateless) {
    if (version == nullptr || !version->is_string()) faulty.push_back(kMetaProtocolVersion);
    const Json* capabilities = find_member(meta, kMetaClientCapabilities);
    if (capabilities == nullptr || !capabilities->is_object()) {
      faulty.push_back(kMetaClientCapabilities);
    }
  } else if (version != nullptr && !version->is_string()) {
    // Other requests may leave the version out, but may not send one that is no string.
    faulty.push_back(kMetaProtocolVersion);
  }
  if (faulty.empty()) return std::nullopt;
  std::string fields;
  for (std::string_view field : faulty) {
    if (!fields.empty()) fields += ", ";
    fields += field;
  }
  return RpcError{rpc_code::kInvalidParams,
                  "request _meta is missing or has malformed required fields: " + fields,
                  std::nullopt};
}

// Results of a request handled under the stateless version start with resultType.
Json shaped(Json result, bool stateless) {
  // Json keeps members in insertion order, so the object is built anew to put resultType first;
  // adding it to the finished result would put it last.
  if (!stateless) return result;
  Json out = Json::object();
  out["resultType"] = "complete";
  for (auto it = result.begin(); it != result.end(); ++it) out[it.key()] = std::move(it.value());
  return out;
}

Json tool_result_json(const ToolResult& result) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = result.text;
  Json out = Json::object();
  out["content"] = Json::array({std::move(item)});
  // A tool that failed is still a JSON-RPC result; only this flag tells the client.
  out["isError"] = result.is_error;
  return out;
}

// A known version is echoed only if it is older than the stateless one, which has no handshake.
// Anything else gets the fallback: "1999-01-01" is answered with "2025-11-25".
std::string negotiate(std::string_view requested) {
  for (std::string_view v : kProtocolVersions) {
    if (v == requested && v < kStatelessVersion) return std::string{v};
  }
  return std::string{kFallbackVersion};
}

}  // namespace

bool is_known_version(std::string_view version) noexcept {
  return std::find(kProtocolVersions.begin(), kProtocolVersions.end(), version) !=
         kProtocolVersions.end();
}

// ---- Values ----------------------------------------------------------------------------

RequestId::RequestId(std::int64_t number) {
  // Numbers from zero up are stored unsigned, as from_json stores them, so that an id of 7 made
  // here has the same stored type as a 7 read from a message.
  if (number < 0) {
    value_ = number;
  } else {
    value_ = static_cast<std::uint64_t>(number);
  }
}

std::optional<RequestId> RequestId::from_json(const Json& id) {
  std::optional<RequestId> out;
  if (id.is_string()) {
    out.emplace(id.get<std::string>());
  } else if (id.is_number_unsigned()) {
    out.emplace(id.get<std::uint64_t>());
  } else if (id.is_number_integer()) {
    out.emplace(id.get<std::int64_t>());
  }
  return out;
}

Json RequestId::to_json() const {
  return std::visit([](const auto& v) { return Json(v); }, value_);
}

Json RpcError::to_json() const {
  Json out = Json::object();
  out["code"] = code;
  out["message"] = message;
  if (data) out["data"] = *data;
  return out;
}

Response result_response(const RequestId& id, Json result) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id.to_json();
  out["result"] = std::move(result);
  return {std::move(out)};
}

Response error_response(const std::optional<RequestId>& id, const RpcError& error) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  // Without a usable id the member is left out altogether, not written as null.
  if (id) out["id"] = id->to_json();
  out["error"] = error.to_json();
  return {std::move(out)};
}

std::string dump_message(const Json& message) {
  // Compact, on one line. Invalid UTF-8, which a tool's output may contain, is replaced; the
  // default handler would throw instead.
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Any input yields at least one message, so the caller has something to act on even for an
// unreadable body or an empty batch.
Body parse_body(std::string_view body, Batches batches) {
  // A document nested past the limit is refused here, before anything recurses over it.
  Json value = json_read::parse(body);
  Body out;
  if (value.is_discarded()) {
    out.messages.push_back(
        invalid(std::nullopt, {rpc_code::kParseError, "Parse error", std::nullopt}));
    return out;
  }
  if (!value.is_array()) {
    out.messages.push_back(classify(std::move(value), false));
    return out;
  }
  if (batches == Batches::kRefuse) {
    // One error without an id answers the whole array, since its elements are not looked at.
    out.messages.push_back(invalid(
        std::nullopt, invalid_request("batches are not accepted under this protocol version")));
    return out;
  }
  if (value.empty()) {
    out.messages.push_back(invalid(std::nullopt, invalid_request("a batch must not be empty")));
    return out;
  }
  // Set only for an accepted, non-empty array. An array of one element still counts as a batch.
  out.batch = true;
  out.messages.reserve(value.size());
  for (Json& element : value) out.messages.push_back(classify(std::move(element), true));
  return out;
}

// ---- McpTools --------------------------------------------------------------------------

Json McpTools::server_info() {
  // Shared by two answers: initialize overwrites protocolVersion with the negotiated one, and
  // server/discover takes the other three members and leaves that one out.
  Json info = Json::object();
  info["protocolVersion"] = kNewestVersion;
  info["capabilities"] = Json::object({{"tools", Json::object()}});
  Json server = Json::object();
  server["name"] = kServerName;
  server["version"] = kServerVersion;
  info["serverInfo"] = std::move(server);
  info["instructions"] = kInstructions;
  return info;
}

std::optional<std::string> McpTools::negotiated_version() const {
  std::lock_guard lock{mutex_};
  return negotiated_;
}

Batches McpTools::batch_policy() const {
  std::lock_guard lock{mutex_};
  // Before the first initialize negotiated_ is empty, which equals no version, so batches are
  // refused.
  return negotiated_ == kBatchVersion ? Batches::kAccept : Batches::kRefuse;
}

Response McpTools::initialize(const Request& request) {
  auto params = object_params(request.params);
  if (!params) return error_response(request.id, params.error());
  const Json* requested = find_member(params.value(), "protocolVersion");
  if (requested == nullptr || !requested->is_string()) {
    return error_response(request.id, invalid_params("protocolVersion must be a string"));
  }
  std::string version = negotiate(requested->get_ref<const std::string&>());
  {
    // The lock covers only the assignment. A repeated initialize replaces the version, which
    // changes the batch policy and the default version of later requests.
    std::lock_guard lock{mutex_};
    negotiated_ = version;
  }
  Json result = server_info();
  result["protocolVersion"] = std::move(version);
  return result_response(request.id, std::move(result));
}

Dispatch McpTools::dispatch(Request request) {
  // Handled ahead of the `_meta` check because its version comes in params.protocolVersion.
  if (request.method == "initialize") return initialize(request);

  auto params = object_params(request.params);
  // An error in params is held back until the method is known to be offered: an array sent to an
  // unknown method is answered with method not found, not with invalid params.
  const Json* meta = params ? find_member(params.value(), "_meta") : nullptr;
  if (auto refusal = check_meta(request.method, meta)) {
    return error_response(request.id, *refusal);
  }

  // The version the request is handled under: the one its `_meta` names, else the one the
  // session negotiated, else one from before the stateless version.
  std::string version;
  if (const Json* named = find_member(meta, kMetaProtocolVersion); named && named->is_string()) {
    version = named->get<std::string>();
  } else {
    version = negotiated_version().value_or(std::string{});
  }
  // Without a version the request counts as one from before the stateless version, so its result
  // has no resultType.
  const bool stateless = !version.empty() && version >= kStatelessVersion;

  const std::string& method = request.method;
  // ping is gone under the stateless version and is answered there like an unknown method.
  const bool offered = (method == "ping" && !stateless) || method == "server/discover" ||
                       method == "tools/list" || method == "tools/call";
  if (!offered) return error_response(request.id, method_not_found(method));
  if (!params) return error_response(request.id, params.error());

  if (method == "ping") return result_response(request.id, Json::object());

  if (method == "server/discover") {
    Json info = server_info();
    Json result = Json::object();
    result["supportedVersions"] = supported_versions();
    result["capabilities"] = std::move(info["capabilities"]);
    result["serverInfo"] = std::move(info["serverInfo"]);
    result["instructions"] = std::move(info["instructions"]);
    return result_response(request.id, shaped(std::move(result), stateless));
  }

  if (method == "tools/list") {
    Json result = Json::object();
    result["tools"] = listed_tools();
    if (stateless) {
      result["ttlMs"] = 0;
      result["cacheScope"] = "public";
    }
    return result_response(request.id, shaped(std::move(result), stateless));
  }

  // tools/call
  const Json* name = find_member(params.value(), "name");
  if (name == nullptr || !name->is_string()) {
    return error_response(request.id, invalid_params("name must be a string"));
  }
  static const Json kNoArguments;
  const Json* arguments = find_member(params.value(), "arguments");
  // Missing arguments are treated like an explicit null, so read_arguments has one case fewer to
  // tell apart.
  if (arguments == nullptr) arguments = &kNoArguments;
  if (!arguments->is_object() && !arguments->is_null()) {
    return error_response(request.id, invalid_params("arguments must be an object"));
  }
  const auto tool = find_tool(name->get_ref<const std::string&>());
  if (!tool) {
    return error_response(request.id, {rpc_code::kInvalidParams, "tool not found", std::nullopt});
  }
  auto args = read_arguments(*tool, *arguments);
  // Only the id is moved out of the request; `arguments` points into request.params, which stays
  // whole. NoArgs holds the place until the arguments are known to be good.
  ToolInvocation call{std::move(request.id), *tool, NoArgs{}, stateless};
  if (!args) {
    // Passed through finish so that the prefix turns it into a tool result with isError set. The
    // unknown tool above has the same code but no prefix, and stays a JSON-RPC error.
    return finish(
        call, fail(RpcError{rpc_code::kInvalidParams,
                            std::string{kDeserializePrefix} + " " + args.error(), std::nullopt}));
  }
  call.args = std::move(args).value();
  return call;
}

// Takes the call that dispatch returned, whose id and stateless flag decide how the answer is
// addressed and shaped, and the outcome of running it.
Response McpTools::finish(const ToolInvocation& call, ToolOutcome outcome) {
  if (outcome) {
    return result_response(call.id, shaped(tool_result_json(outcome.value()), call.stateless));
  }
  RpcError& error = outcome.error();
  // Both the code and the prefix must match; any other error goes out as a JSON-RPC error.
  if (error.code == rpc_code::kInvalidParams && error.message.starts_with(kDeserializePrefix)) {
    ToolResult failed{std::move(error.message), true};
    return result_response(call.id, shaped(tool_result_json(failed), call.stateless));
  }
  return error_response(call.id, error);
}

std::optional<ClientEvent> McpTools::handle_notification(const Notification& notification) {
  // Only two notifications yield an event; others give nothing, and no error either, since a
  // notification is never answered.
  if (notification.method == "notifications/initialized") return ClientInitialized{};
  if (notification.method != "notifications/cancelled") return std::nullopt;
  // A malformed cancellation is ignored, like one for an unknown request.
  const Json* request_id = find_member(&notification.params, "requestId");
  if (request_id == nullptr) return std::nullopt;
  auto id = RequestId::from_json(*request_id);
  if (!id) return std::nullopt;
  std::optional<std::string> reason;
  // A reason that is no string is dropped, and the cancellation still holds.
  if (const Json* r = find_member(&notification.params, "reason"); r != nullptr && r->is_string()) {
    reason = r->get<std::string>();
  }
  return CancelRequest{std::move(*id), std::move(reason)};
}

}  // namespace brivex::mcp
