#include "mcp/server_state.hpp"

namespace brivex::mcp {

bool ToolContext::send_event(McpEvent event) {
  std::lock_guard lock{subscriber_mutex};
  if (!subscriber) return false;
  return subscriber(std::move(event));
}

void ToolContext::subscribe(std::function<bool(McpEvent)> next) {
  std::lock_guard lock{subscriber_mutex};
  subscriber = std::move(next);
  // Under the subscriber's lock, so that no request is shown twice or missed: a request is
  // kept only as its announcement reaches a subscriber, and an approval leaves the table
  // before the event that closes it goes out.
  if (!subscriber) return;
  for (auto& request : approvals.shown_requests()) (void)subscriber(std::move(request));
}

bool ToolContext::announce(ApprovalRequestedEvent request) {
  std::lock_guard lock{subscriber_mutex};
  if (!subscriber || !subscriber(request)) return false;
  approvals.mark_shown(std::move(request));
  return true;
}

bool ToolContext::send_event_in(std::uint64_t in, McpEvent event) {
  std::lock_guard lock{subscriber_mutex};
  // A stop changes the generation before it sends its own events, so an event that finds
  // its generation here reaches the page before them.
  if (!subscriber || generation.load() != in) return false;
  return subscriber(std::move(event));
}

}  // namespace brivex::mcp
