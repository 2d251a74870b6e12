// The MCP protocol core of the local endpoint, over JSON values and free of I/O: the
// JSON-RPC 2.0 framing of one HTTP POST body, and McpTools, the handler of one MCP session
// (initialize and version negotiation, ping, server/discover, tools/list, tools/call and
// the default answers of everything else). The transport feeds bodies in, runs the tool
// bodies and writes the answers out.
//
// A tools/call is answered in two steps so that a tool body may wait (approvals, SSH):
// McpTools::dispatch yields a ToolInvocation, the transport runs the body however it likes
// and hands the outcome to McpTools::finish, which shapes the response.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "mcp/catalogue.hpp"

namespace brivex::mcp {

using Json = nlohmann::ordered_json;

// Protocol versions the server knows, in ascending byte order. Versions compare as bytes.
inline constexpr std::array<std::string_view, 5> kProtocolVersions = {
    "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"};

// From this version on there is no handshake: every request names its version in `_meta`,
// results carry `resultType` and ping is gone.
inline constexpr std::string_view kStatelessVersion = "2026-07-28";

// The `_meta` keys reserved for the request's protocol version and client capabilities.
inline constexpr std::string_view kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaClientCapabilities =
    "io.modelcontextprotocol/clientCapabilities";

[[nodiscard]] bool is_known_version(std::string_view version) noexcept;

// JSON-RPC error codes the server answers with.
namespace rpc_code {
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kUnsupportedProtocolVersion = -32022;
inline constexpr int kInternalError = -32603;
// The transport's refusals (the header rules, a missing session), as the SDKs answer them.
inline constexpr int kTransportError = -32000;
// A session id the server does not know (never made, deleted or expired).
inline constexpr int kSessionNotFound = -32001;
}  // namespace rpc_code

// A request id as the client wrote it: a string or an integer. Every integer from -2^63 to
// 2^64-1 keeps its exact value; the same number compares equal whichever way it was made.
class RequestId {
 public:
  explicit RequestId(std::string text) : value_(std::move(text)) {}
  explicit RequestId(std::int64_t number);
  explicit RequestId(std::uint64_t number) : value_(number) {}

  // A string or an integer of that range; nothing else is an id (null, fractions,
  // exponents, larger integers, booleans, arrays and objects are not).
  [[nodiscard]] static std::optional<RequestId> from_json(const Json& id);
  [[nodiscard]] Json to_json() const;

  friend auto operator<=>(const RequestId&, const RequestId&) = default;
  friend bool operator==(const RequestId&, const RequestId&) = default;

 private:
  std::variant<std::int64_t, std::uint64_t, std::string> value_;  // int64 only when negative
};

struct RpcError {
  int code = 0;
  std::string message;
  std::optional<Json> data;

  // {"code":…,"message":…} and "data" only when present.
  [[nodiscard]] Json to_json() const;
  friend bool operator==(const RpcError&, const RpcError&) = default;
};

// One JSON-RPC response, ready to be written with dump_message.
struct Response {
  Json message;
};

// {"jsonrpc":"2.0","id":…,"result":…}
[[nodiscard]] Response result_response(const RequestId& id, Json result);
// {"jsonrpc":"2.0","id":…,"error":…}; without an id (a body that could not be read) the
// member "id" is left out, as the MCP schema has it, rather than written as null.
[[nodiscard]] Response error_response(const std::optional<RequestId>& id, const RpcError& error);

// Compact JSON text of a message. Never throws on invalid UTF-8 in its strings: each
// invalid sequence is written as U+FFFD.
[[nodiscard]] std::string dump_message(const Json& message);

// ---- Framing -------------------------------------------------------------------------

// A call that wants an answer. `params` is an object or an array, or null when absent.
struct Request {
  RequestId id;
  std::string method;
  Json params;
};

// A message without an id; it is never answered.
struct Notification {
  std::string method;
  Json params;
};

// The client's answer to a request of the server. This server sends none, so the
// transport drops it (and answers a body of responses with 202 Accepted).
struct ClientResponse {
  std::optional<RequestId> id;
};

// A message that is not valid JSON-RPC, with the error response to send back: the id is
// echoed when one could be read, else left out.
struct InvalidMessage {
  Response response;
};

using Message = std::variant<Request, Notification, ClientResponse, InvalidMessage>;

// Whether a body may hold a JSON-RPC batch (an array of messages). Only sessions of
// protocol version 2025-03-26 accept one; see McpTools::batch_policy.
enum class Batches : std::uint8_t { kRefuse, kAccept };

struct Body {
  std::vector<Message> messages;  // one message, or a batch's elements in order
  bool batch = false;             // answer with an array of the requests' responses
};

// Reads one HTTP POST body. A body that is no JSON text is one InvalidMessage with the parse
// error (-32700); an array when batches are refused, an empty array, or a message of the
// wrong shape is an InvalidMessage with the invalid-request error (-32600), whose `data`
// names the fault. Inside an accepted batch, each element is read on its own and an
// `initialize` request is refused.
[[nodiscard]] Body parse_body(std::string_view body, Batches batches);

// ---- The handler -----------------------------------------------------------------------

// What a tool body answers: one text item and the error flag.
struct ToolResult {
  std::string text;
  bool is_error = false;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// A tool body's answer, or a JSON-RPC error (which no tool body of the bridge produces).
using ToolOutcome = Expected<ToolResult, RpcError>;

// A tools/call whose tool was found and whose arguments were read: the transport runs the
// body and hands its outcome to McpTools::finish.
struct ToolInvocation {
  RequestId id;
  Tool tool;
  ToolArgs args;
  bool stateless = false;  // handled under 2026-07-28 or later: results carry resultType
};

// What McpTools::dispatch makes of a request: the response, or a tool to run.
using Dispatch = std::variant<Response, ToolInvocation>;

// notifications/initialized
struct ClientInitialized {
  friend bool operator==(const ClientInitialized&, const ClientInitialized&) = default;
};

// notifications/cancelled: the transport cancels the request in progress with this id, if
// any (a late or unknown id is ignored).
struct CancelRequest {
  RequestId id;
  std::optional<std::string> reason;
  friend bool operator==(const CancelRequest&, const CancelRequest&) = default;
};

using ClientEvent = std::variant<ClientInitialized, CancelRequest>;

// The handler of one MCP session. Requests of the session may be handled concurrently;
// the only state is the version negotiated by the last `initialize`, behind a lock held
// for one read or write.
class McpTools {
 public:
  // How the server describes itself, built anew on each call: protocolVersion (the newest
  // known), capabilities {tools: {}}, serverInfo {name, version}, instructions.
  [[nodiscard]] static Json server_info();

  // Answers a request, or hands out the tool a tools/call runs.
  [[nodiscard]] Dispatch dispatch(Request request);

  // The response to a tools/call once its tool body has answered.
  [[nodiscard]] static Response finish(const ToolInvocation& call, ToolOutcome outcome);

  // Notifications are never answered; those the transport must act on become events.
  [[nodiscard]] static std::optional<ClientEvent> handle_notification(
      const Notification& notification);

  // The version the last successful `initialize` negotiated; none before the first.
  [[nodiscard]] std::optional<std::string> negotiated_version() const;

  // kAccept only in a session negotiated at 2025-03-26, the one version whose
  // transport carries JSON-RPC batches.
  [[nodiscard]] Batches batch_policy() const;

 private:
  [[nodiscard]] Response initialize(const Request& request);

  mutable std::mutex mutex_;
  std::optional<std::string> negotiated_;
};

}  // namespace brivex::mcp
