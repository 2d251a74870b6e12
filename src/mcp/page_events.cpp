#include "mcp/page_events.hpp"

namespace brivex::mcp {

void PageEvents::subscribe(std::function<bool(McpEvent)> next) {
  std::lock_guard lock{mutex_};
  subscriber_ = std::move(next);
  // Under the subscriber's lock, so that no request is shown twice or missed: a request is
  // kept only as its announcement reaches a subscriber, and an approval leaves the table
  // before the event that closes it goes out.
  if (!subscriber_) return;
  for (auto& request : approvals_.shown_requests()) (void)subscriber_(std::move(request));
}

bool PageEvents::subscribed() const {
  std::lock_guard lock{mutex_};
  return static_cast<bool>(subscriber_);
}

bool PageEvents::send(McpEvent event) {
  std::lock_guard lock{mutex_};
  if (!subscriber_) return false;
  return subscriber_(std::move(event));
}

bool PageEvents::announce(ApprovalRequestedEvent request) {
  std::lock_guard lock{mutex_};
  if (!subscriber_ || !subscriber_(request)) return false;
  approvals_.mark_shown(std::move(request));
  return true;
}

bool PageEvents::send_in(std::uint64_t in, McpEvent event) {
  std::lock_guard lock{mutex_};
  // A stop changes the generation before it sends its own events, so an event that finds
  // its generation here reaches the page before them.
  if (!subscriber_ || generation_.load() != in) return false;
  return subscriber_(std::move(event));
}

}  // namespace brivex::mcp
