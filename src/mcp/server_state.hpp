// The record the tool bodies read, one per process: its paths, the connections, the
// approvals, the page's events and the audit log.
#pragma once

#include <filesystem>
#include <memory>

#include "mcp/approval_table.hpp"
#include "mcp/audit.hpp"
#include "mcp/page_events.hpp"

namespace brivex::ssh {
class SessionManager;
}

namespace brivex::mcp {

// What the tool bodies read; one per process, shared by the server and every tool call.
struct ToolContext {
  std::filesystem::path profiles_path;
  std::filesystem::path known_hosts_path;
  std::filesystem::path audit_path;
  std::shared_ptr<ssh::SessionManager> sessions;
  ApprovalState approvals;
  PageEvents events{approvals};
  // The audit writer's view of this record (the call ids live there).
  std::shared_ptr<AuditContext> audit = std::make_shared<AuditContext>();
};

}  // namespace brivex::mcp
