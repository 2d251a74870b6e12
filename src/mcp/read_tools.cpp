#include "mcp/read_tools.hpp"

#include "core/race.hpp"
#include "mcp/assistant_connection.hpp"
#include "mcp/exec.hpp"
#include "mcp/redaction.hpp"
#include "mcp/tool_text.hpp"

namespace brivex::mcp {

namespace asio = boost::asio;

// The same names the probe asks about: one rule for what may go inside single quotes.
bool valid_unit_name(std::string_view unit) noexcept { return telemetry::is_valid_unit_name(unit); }

std::string service_status_line(std::string_view unit) {
  const auto quoted = shell_quote(unit);
  return "systemctl is-active -- " + quoted + "; journalctl -u " + quoted + " -n 20 --no-pager";
}

nlohmann::json metrics_json(const telemetry::TelemetrySample& sample) {
  // The panel's own sample, so that the assistant reads the numbers the panel shows, written
  // the same way; the sorted object puts its members in key order.
  auto panel = telemetry::to_json(telemetry::make_sample_event(sample, std::nullopt));
  panel.erase("type");
  return nlohmann::json(panel);
}

namespace {

// What a read-only remote tool answers with: its text, or how it ends without one.
using ReadEnding = Expected<std::string, Failure>;

asio::awaitable<ReadEnding> metrics_steps(std::shared_ptr<ToolContext> context, std::string server,
                                          std::shared_ptr<CancelToken> cancel) {
  auto profile = find_mcp_profile(context->profiles_path, server);
  if (!profile) co_return fail(Failure::error(std::move(profile.error())));
  auto connection = co_await mcp_connection(context, server);
  if (!connection) co_return fail(Failure::error(std::move(connection.error())));
  auto output = co_await exec_remote(*connection, telemetry::probe_command_line(profile->services),
                                     kReadToolLimitSecs, cancel);
  if (!output) co_return fail(Failure::error(std::move(output.error())));
  co_return telemetry::parse_metrics(output->stdout_text, profile->services)
      .transform([](const telemetry::TelemetrySample& sample) {
        return pretty_json(metrics_json(sample));
      })
      .transform_error([](const AppError& e) { return Failure::error(e.message()); });
}

asio::awaitable<ReadEnding> status_steps(std::shared_ptr<ToolContext> context, ServiceArgs args,
                                         std::shared_ptr<CancelToken> cancel) {
  auto profile = find_mcp_profile(context->profiles_path, args.server);
  if (!profile) co_return fail(Failure::error(std::move(profile.error())));
  if (!valid_unit_name(args.unit)) co_return fail(Failure::error("invalid unit name"));
  auto connection = co_await mcp_connection(context, args.server);
  if (!connection) co_return fail(Failure::error(std::move(connection.error())));
  auto output =
      co_await exec_remote(*connection, service_status_line(args.unit), kReadToolLimitSecs, cancel);
  if (!output) co_return fail(Failure::error(std::move(output.error())));
  co_return output->stdout_text + output->stderr_text;
}

// Runs the steps of a read-only remote tool raced against the call's token (a connect under
// way is abandoned with its call), records the call and shapes its result.
asio::awaitable<ToolResult> read_tool(asio::awaitable<ReadEnding> steps, ToolCall call,
                                      std::string summary, std::shared_ptr<CancelToken> cancel,
                                      bool counts_output) {
  auto raced = co_await race(std::move(steps), std::move(cancel));
  const ReadEnding ending = raced ? std::move(*raced) : ReadEnding{fail(Failure::cancelled())};
  const std::string& text = ending ? *ending : ending.error().text;
  const std::uint64_t bytes = ending && counts_output ? text.size() : 0;
  const AuditOutcome outcome = ending ? AuditOutcome::Ok : ending.error().outcome;
  write_audit_record(std::move(call), CallOutcome{std::move(summary), {}, text, bytes, outcome});
  co_return ToolResult{text, !ending};
}

}  // namespace

asio::awaitable<ToolResult> get_metrics(std::shared_ptr<ToolContext> context, ServerArgs args,
                                        std::shared_ptr<CancelToken> cancel) {
  auto call = ToolCall::open(context->audit, "get_metrics", args.server,
                             nlohmann::json{{"server", args.server}}, "metrics");
  co_return co_await read_tool(metrics_steps(context, args.server, cancel), std::move(call),
                               "metrics", cancel, false);
}

asio::awaitable<ToolResult> service_status(std::shared_ptr<ToolContext> context, ServiceArgs args,
                                           std::shared_ptr<CancelToken> cancel) {
  // Redacted before it is validated: even an invalid unit is shown only redacted.
  auto summary = redact(args.unit);
  auto call = ToolCall::open(context->audit, "service_status", args.server,
                             nlohmann::json{{"server", args.server}, {"unit", args.unit}}, summary);
  co_return co_await read_tool(status_steps(context, std::move(args), cancel), std::move(call),
                               std::move(summary), cancel, true);
}

ToolResult list_servers(const std::shared_ptr<ToolContext>& context) {
  auto call = ToolCall::open(context->audit, "list_servers", std::nullopt, nlohmann::json::object(),
                             "servers");
  const auto profiles = load_profiles_for_mcp(context->profiles_path);
  if (!profiles) {
    ToolResult result{"server list unavailable", true};
    write_audit_record(std::move(call),
                       CallOutcome{result.text, {}, std::nullopt, 0, AuditOutcome::Error});
    return result;
  }
  // nlohmann::json keeps its members sorted: "connected" before "name".
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& profile : *profiles) {
    if (!profile.mcp_enabled) continue;
    nlohmann::json entry = nlohmann::json::object();
    entry["connected"] = check_mcp_connection(*context, profile.name) != nullptr;
    entry["name"] = profile.name;
    entries.push_back(std::move(entry));
  }
  ToolResult result{pretty_json(entries), false};
  write_audit_record(
      std::move(call),
      CallOutcome{
          std::to_string(entries.size()) + " servers", {}, std::nullopt, 0, AuditOutcome::Ok});
  return result;
}

}  // namespace brivex::mcp
