// The MCP body parser and the session's dispatcher. The input is one or more POST bodies
// separated by NUL bytes, handled in order by one session, so that an `initialize` changes
// what the later bodies may do (batches, stateless requests).
#include <cstdint>
#include <memory>
#include <variant>

#include "fuzz_support.hpp"
#include "mcp/protocol.hpp"

using namespace brivex::mcp;

namespace {

void check_response(const Response& response) {
  FUZZ_CHECK(response.message.is_object());
  FUZZ_CHECK(response.message.contains("jsonrpc"));
  (void)dump_message(response.message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  McpTools tools;
  for (auto text : brivex::fuzz::split(brivex::fuzz::as_text(data, size), '\0', 8)) {
    const Body body = parse_body(text, tools.batch_policy());
    FUZZ_CHECK(!body.messages.empty());
    for (const auto& message : body.messages) {
      if (const auto* request = std::get_if<Request>(&message)) {
        auto dispatched = tools.dispatch(*request);
        if (auto* call = std::get_if<ToolInvocation>(&dispatched)) {
          FUZZ_CHECK(call->id == request->id);
          check_response(McpTools::finish(*call, ToolResult{"salida", false}));
          check_response(
              McpTools::finish(*call, brivex::fail(RpcError{rpc_code::kInvalidParams, "x", {}})));
        } else {
          check_response(std::get<Response>(dispatched));
        }
      } else if (const auto* notification = std::get_if<Notification>(&message)) {
        (void)McpTools::handle_notification(*notification);
      } else if (const auto* invalid = std::get_if<InvalidMessage>(&message)) {
        check_response(invalid->response);
      }
    }
  }
  return 0;
}
