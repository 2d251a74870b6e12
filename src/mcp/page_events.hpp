// The page's end of the assistant bridge's events: its one subscriber, the requests of the
// approvals it is shown again, and the generation of the server that serves now.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "mcp/approval_table.hpp"
#include "mcp/events.hpp"

namespace brivex::mcp {

// The page's subscriber and the generation of the server that serves now. Events reach the
// subscriber one at a time, in the order they were sent.
class PageEvents {
 public:
  // `approvals` holds the requests a new subscriber is shown again.
  explicit PageEvents(ApprovalState& approvals) : approvals_(approvals) {}
  PageEvents(const PageEvents&) = delete;
  PageEvents& operator=(const PageEvents&) = delete;

  // Puts `next` in the place of the page's subscriber (none when empty), and hands it at
  // once the requests of the approvals that still wait, as they were shown: a page loaded
  // anew shows them again.
  void subscribe(std::function<bool(McpEvent)> next);
  [[nodiscard]] bool subscribed() const;

  // Hands `event` to the page's subscriber; false when there is none or it refused.
  bool send(McpEvent event);
  // Shows the page the request of a waiting approval, as send, and keeps it for a later
  // subscriber once it has been delivered.
  bool announce(ApprovalRequestedEvent request);

  // The generation of the server that serves now, 0 while none does. A call's connection
  // made while another generation came is not kept, nor announced.
  [[nodiscard]] std::uint64_t generation() const noexcept { return generation_.load(); }
  // A server of `generation` serves from now on; 0 when none does. A stop ends its
  // generation before it sends its own events.
  void set_generation(std::uint64_t generation) noexcept { generation_ = generation; }
  // send while `generation` is still the current one, as the page's events are ordered.
  bool send_in(std::uint64_t generation, McpEvent event);

 private:
  ApprovalState& approvals_;
  mutable std::mutex mutex_;
  std::function<bool(McpEvent)> subscriber_;  // guarded by `mutex_`
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace brivex::mcp
