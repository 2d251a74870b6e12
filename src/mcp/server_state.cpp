#include "mcp/server_state.hpp"

namespace brivex::mcp {

bool ToolContext::send_event(McpEvent event) {
  std::lock_guard lock{subscriber_mutex};
  if (!subscriber) return false;
  return subscriber(std::move(event));
}

bool ToolContext::send_event_in(std::uint64_t in, McpEvent event) {
  std::lock_guard lock{subscriber_mutex};
  // A stop changes the generation before it sends its own events, so an event that finds
  // its generation here reaches the page before them.
  if (!subscriber || generation.load() != in) return false;
  return subscriber(std::move(event));
}

}  // namespace brivex::mcp
