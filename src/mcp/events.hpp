// What the assistant bridge tells the main page: one event type, sent on the page's channel.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mcp/audit.hpp"

namespace brivex::mcp {

struct ApprovalRequestedEvent {
  std::uint64_t id = 0;
  std::string profile;
  std::string user;
  std::optional<std::string> cwd;
  std::vector<std::string> commands;
  bool elevated = false;
  std::uint32_t timeout_secs = 0;
  bool automatic = false;
};

struct ApprovalClosedEvent {
  enum class Decision : std::uint8_t { Approved, Rejected, Expired, Cancelled };
  std::uint64_t id = 0;
  Decision decision = Decision::Cancelled;
};

struct OutputEvent {
  std::uint64_t id = 0;
  std::uint64_t index = 0;
  std::string chunk;
  bool stderr_stream = false;
};

struct ConnectionEvent {
  std::string profile;
  bool open = false;
};

struct ServerEvent {
  bool running = false;
  std::uint16_t port = 0;
  std::optional<std::string> error;
};

using McpEvent = std::variant<ApprovalRequestedEvent, ApprovalClosedEvent, OutputEvent, CallEvent,
                              ConnectionEvent, ServerEvent>;

// The event's JSON form: "type" first, then the variant's fields in their order; absent
// optional fields are null, never left out.
[[nodiscard]] nlohmann::ordered_json to_json(const McpEvent& event);

}  // namespace brivex::mcp
