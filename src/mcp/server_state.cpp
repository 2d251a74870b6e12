#include "mcp/server_state.hpp"

namespace brivex::mcp {

bool ToolContext::send_event(McpEvent event) {
  std::lock_guard lock{subscriber_mutex};
  if (!subscriber) return false;
  return subscriber(std::move(event));
}

}  // namespace brivex::mcp
