// The tools that only read: list_servers, get_metrics and service_status, each with its
// audit line.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/protocol.hpp"
#include "mcp/server_state.hpp"
#include "telemetry/probe.hpp"

namespace brivex::mcp {

// The time limit of get_metrics' probe and of service_status' line.
inline constexpr std::uint32_t kReadToolLimitSecs = 15;

// Units service_status accepts: 1 to telemetry::kMaxUnitName bytes of ASCII letters, digits
// and - . : @ _.
[[nodiscard]] bool valid_unit_name(std::string_view unit) noexcept;
// The unit's state and its last 20 journal lines, as one shell line.
[[nodiscard]] std::string service_status_line(std::string_view unit);
// The snapshot get_metrics answers with: the panel's sample without its type, its members in
// key order, cpuPercent always null.
[[nodiscard]] nlohmann::json metrics_json(const telemetry::TelemetrySample& sample);

// The profiles the assistant may reach, with their connection flags.
[[nodiscard]] ToolResult list_servers(const std::shared_ptr<ToolContext>& context);
// Here and below, `cancel` (never null) fires when the request is cancelled.
[[nodiscard]] boost::asio::awaitable<ToolResult> get_metrics(std::shared_ptr<ToolContext> context,
                                                             ServerArgs args,
                                                             std::shared_ptr<CancelToken> cancel);
[[nodiscard]] boost::asio::awaitable<ToolResult> service_status(
    std::shared_ptr<ToolContext> context, ServiceArgs args, std::shared_ptr<CancelToken> cancel);

}  // namespace brivex::mcp
