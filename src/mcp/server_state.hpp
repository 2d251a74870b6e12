// The assistant bridge's shared records: the tool context every call reads (the approvals
// among them), and the run state of the local server.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mcp/approvals.hpp"
#include "mcp/audit.hpp"
#include "mcp/events.hpp"

namespace brivex::ssh {
class SessionManager;
}

namespace brivex::mcp {

// One per process, shared by the server, every protocol handler and every tool call.
struct ToolContext {
  std::filesystem::path profiles_path;
  std::filesystem::path known_hosts_path;
  std::filesystem::path audit_path;
  std::shared_ptr<ssh::SessionManager> sessions;
  std::atomic<std::uint64_t> next_approval_id{1};
  ApprovalState approvals;

  // The page's subscriber; events reach it one at a time, in the order they were sent.
  std::mutex subscriber_mutex;
  std::function<bool(McpEvent)> subscriber;

  // The audit writer's view of this record (the call ids live there).
  std::shared_ptr<AuditContext> audit = std::make_shared<AuditContext>();

  // The generation of the server that serves now, 0 while none does. A call's connection
  // made while another generation came is not kept, nor announced.
  std::atomic<std::uint64_t> generation{0};

  // Hands `event` to the page's subscriber; false when there is none or it refused.
  bool send_event(McpEvent event);
  // Puts `next` in the place of the page's subscriber, and hands it at once the requests of
  // the approvals that still wait, as they were shown: a page loaded anew shows them again.
  void subscribe(std::function<bool(McpEvent)> next);
  // Shows the page the request of a waiting approval, as send_event, and keeps it for a
  // later subscriber once it has been delivered.
  bool announce(ApprovalRequestedEvent request);
  // The same while `generation` is still the current one, as the page's events are ordered.
  bool send_event_in(std::uint64_t generation, McpEvent event);
};

}  // namespace brivex::mcp
