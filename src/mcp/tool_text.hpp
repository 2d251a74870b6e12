// What the tool bodies answer with besides their own results: the JSON they print, and how
// a call ends without its result.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "mcp/audit.hpp"

namespace brivex::mcp {

inline constexpr std::string_view kRequestCancelled =
    "cancelled: the request was cancelled or the Brivex MCP server stopped";

// JSON as a tool's text shows it: indented by two, each invalid UTF-8 sequence as U+FFFD.
[[nodiscard]] std::string pretty_json(const auto& json) {
  return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// How a call ends without its result: the text the assistant reads, and the outcome its
// audit line records.
struct Failure {
  std::string text;
  AuditOutcome outcome = AuditOutcome::Error;

  [[nodiscard]] static Failure error(std::string text) {
    return {std::move(text), AuditOutcome::Error};
  }
  [[nodiscard]] static Failure cancelled(std::string text = std::string{kRequestCancelled}) {
    return {std::move(text), AuditOutcome::Cancelled};
  }
  friend bool operator==(const Failure&, const Failure&) = default;
};

}  // namespace brivex::mcp
