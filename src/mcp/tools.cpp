#include "mcp/tools.hpp"

#include <unistd.h>

#include <chrono>
#include <variant>

#include "core/race.hpp"
#include "core/unicode.hpp"
#include "mcp/approvals.hpp"
#include "mcp/exec.hpp"
#include "mcp/redaction.hpp"
#include "profiles/store.hpp"
#include "ssh/session_manager.hpp"
#include "telemetry/probe.hpp"

namespace brivex::mcp {

namespace asio = boost::asio;

namespace {

std::string pretty(const auto& json) {
  return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Failure error(std::string text) { return {std::move(text), AuditOutcome::Error}; }

Failure cancelled(std::string text = std::string{kRequestCancelled}) {
  return {std::move(text), AuditOutcome::Cancelled};
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::optional<std::string> check_run_args(const RunArgs& args, const profiles::Profile& profile) {
  if (args.commands.empty() || args.commands.size() > kMaxCommands) {
    return "commands must contain 1 to " + std::to_string(kMaxCommands) + " entries";
  }
  for (const auto& command : args.commands) {
    if (is_blank(command)) return "commands must not be empty";
  }
  for (const auto& command : args.commands) {
    if (has_nul(command)) return "commands must not contain NUL bytes";
  }
  if (args.cwd && args.cwd->empty()) return "cwd must not be empty";
  if (args.cwd && has_nul(*args.cwd)) return "cwd must not contain NUL bytes";
  if (args.timeout_secs && (*args.timeout_secs == 0 || *args.timeout_secs > kMaxTimeoutSecs)) {
    return "timeout_secs must be between 1 and " + std::to_string(kMaxTimeoutSecs);
  }
  if (args.elevated.value_or(false) && !profile.allow_elevated) {
    return "elevated commands are not allowed on this server";
  }
  return std::nullopt;
}

std::string completed_before(std::string_view what, const std::vector<RanCommand>& results) {
  if (results.empty()) return {};
  return "\ncompleted before the " + std::string{what} + ":\n" + results_json(results);
}

// Returns once the assistant's connection to `name` has ended and no other has taken its
// place; the ended entry leaves the session map on the way.
asio::awaitable<void> connection_gone(std::weak_ptr<ToolContext> weak, std::string name,
                                      std::shared_ptr<ssh::SshConnection> connection) {
  for (;;) {
    co_await connection->wait_ended();
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      co_return;
    }
    auto context = weak.lock();
    if (!context || !context->sessions) co_return;
    auto lookup = context->sessions->find_connection(name, true);
    if (lookup.kind != ssh::ConnectionLookup::Kind::Live) co_return;
    connection = std::move(lookup.connection);
  }
}

// The end of the assistant's connection, for the approval's wait.
ConnectionEnd connection_end(const std::shared_ptr<ToolContext>& context, std::string name,
                             std::shared_ptr<ssh::SshConnection> connection) {
  return [weak = std::weak_ptr<ToolContext>(context), name = std::move(name),
          connection = std::move(connection)] { return connection_gone(weak, name, connection); };
}

// The page's live view of command `index` of approval `id`.
LiveOutput live_output(const std::shared_ptr<ToolContext>& context, std::uint64_t id,
                       std::uint64_t index) {
  return LiveOutput{[weak = std::weak_ptr<ToolContext>(context)](McpEvent event) {
                      auto c = weak.lock();
                      return c && c->events.send(std::move(event));
                    },
                    id, index};
}

}  // namespace

std::optional<std::vector<profiles::Profile>> load_profiles_for_mcp(
    const std::filesystem::path& path) {
  auto profiles = profiles::parse_profiles(path);
  if (profiles) return std::move(*profiles);
  const std::string line =
      "brivex: no se pudieron leer los perfiles para el MCP: " + profiles.error().message() + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return std::nullopt;
}

Expected<profiles::Profile, std::string> find_mcp_profile(const std::filesystem::path& path,
                                                          const std::string& server) {
  auto profiles = load_profiles_for_mcp(path);
  if (profiles) {
    for (auto& profile : *profiles) {
      if (profile.name == server && profile.mcp_enabled) return std::move(profile);
    }
  }
  return fail(std::string{kNotAvailable});
}

std::shared_ptr<ssh::SshConnection> check_mcp_connection(ToolContext& context,
                                                         const std::string& name) {
  if (!context.sessions) return nullptr;
  auto lookup = context.sessions->find_connection(name, true);
  switch (lookup.kind) {
    case ssh::ConnectionLookup::Kind::Live: return std::move(lookup.connection);
    case ssh::ConnectionLookup::Kind::Ended:
      // find_connection took the ended entry out of the map.
      context.events.send(ConnectionEvent{name, false});
      return nullptr;
    case ssh::ConnectionLookup::Kind::Absent: break;
  }
  return nullptr;
}

asio::awaitable<Expected<std::shared_ptr<ssh::SshConnection>, std::string>> mcp_connection(
    std::shared_ptr<ToolContext> context, std::string server) {
  auto profile = find_mcp_profile(context->profiles_path, server);
  if (!profile) co_return fail(std::move(profile.error()));
  if (auto live = check_mcp_connection(*context, profile->name)) co_return live;
  if (!context->sessions) co_return fail(std::string{kDisconnected});
  const std::string name = profile->name;
  // A server stopped or restarted meanwhile has collected its connections already: one
  // finished after that is not kept.
  const std::uint64_t generation = context->events.generation();
  auto current = [weak = std::weak_ptr<ToolContext>(context), generation] {
    auto c = weak.lock();
    return c && c->events.generation() == generation;
  };
  auto outcome = co_await context->sessions->ssh_connect(std::move(*profile),
                                                         context->known_hosts_path, true, current);
  if (auto* failed = std::get_if<AppError>(&outcome)) co_return fail(failed->message());
  // The offered key is dropped: only the user's own connect may lead to trusting it.
  if (std::holds_alternative<ssh::HostKeyOutcome>(outcome)) {
    co_return fail(std::string{kHostKeyNotConfirmed});
  }
  if (!current()) co_return fail(std::string{kRequestCancelled});
  if (!find_mcp_profile(context->profiles_path, server)) {
    context->sessions->remove(name, true);
    co_return fail(std::string{kNotAvailable});
  }
  (void)context->events.send_in(generation, ConnectionEvent{name, true});
  if (auto live = check_mcp_connection(*context, name)) co_return live;
  co_return fail(std::string{kDisconnected});
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // A scalar value starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[at]) & 0xC0U) != 0x80U) {
      if (count == n) return std::string{text.substr(0, at)};
      ++count;
    }
  }
  return std::string{text};
}

std::string results_json(const std::vector<RanCommand>& results) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& result : results) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["command"] = result.command;
    entry["exit_code"] = result.exit_code ? nlohmann::ordered_json(*result.exit_code) : nullptr;
    entry["stdout"] = result.stdout_text;
    entry["stderr"] = result.stderr_text;
    entry["truncated"] = result.truncated;
    entry["timed_out"] = result.timed_out;
    array.push_back(std::move(entry));
  }
  return pretty(array);
}

std::string transcript_entry(const RanCommand& result) {
  // The outputs were redacted as they came; the command is the assistant's text.
  return "$ " + redact(result.command) + "\n" + result.stdout_text + result.stderr_text + "[exit " +
         (result.exit_code ? std::to_string(*result.exit_code) : std::string{"none"}) + "]\n";
}

std::string run_command_summary(const std::vector<std::string>& commands) {
  const std::string_view first = commands.empty() ? std::string_view{} : commands.front();
  const auto end = first.find('\n');
  std::string_view line = first.substr(0, end);
  if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  // A final line end does not start another line.
  const bool several_lines = end != std::string_view::npos && end + 1 < first.size();
  std::string summary = first_chars(line, 80);
  if (several_lines || summary.size() < line.size()) summary += "…";
  if (commands.size() >= 2) summary += " (+" + std::to_string(commands.size() - 1) + ")";
  return redact(summary);
}

nlohmann::json run_command_audit_args(const RunArgs& args) {
  nlohmann::json object = nlohmann::json::object();
  object["server"] = args.server;
  object["commands"] = args.commands;
  object["elevated"] = args.elevated.value_or(false);
  object["cwd"] = args.cwd ? nlohmann::json(*args.cwd) : nullptr;
  object["timeoutSecs"] = args.timeout_secs ? nlohmann::json(*args.timeout_secs) : nullptr;
  return object;
}

// The profile of a batch whose arguments passed their checks, once the audit folder is
// there: no command runs without a place to record it.
Expected<profiles::Profile, Failure> checked_profile(const ToolContext& context,
                                                     const RunArgs& args) {
  auto profile = find_mcp_profile(context.profiles_path, args.server);
  if (!profile) return fail(error(std::move(profile.error())));
  if (auto refused = check_run_args(args, *profile)) return fail(error(*refused));
  const auto& folder = context.audit->folder;
  if (folder.empty() || !make_audit_folder(folder)) return fail(error("audit log unavailable"));
  return std::move(*profile);
}

// Runs the approved batch in order, up to the first command that does not exit with 0.
asio::awaitable<RunFlowEnd> run_batch(std::shared_ptr<ssh::SshConnection> connection, RunArgs args,
                                      bool elevated, std::uint32_t limit, LiveOutput view,
                                      std::shared_ptr<CancelToken> cancel, ToolCall call) {
  std::vector<RanCommand> results;
  for (std::size_t i = 0; i < args.commands.size(); ++i) {
    const auto& command = args.commands[i];
    auto sink = view;
    sink.index = i;
    auto output =
        co_await exec_remote(connection, build_command_line(command, args.cwd, elevated, limit),
                             limit, cancel, std::move(sink));
    if (!output) {
      co_return RunFlowEnd{std::move(call),
                           fail(error("command " + std::to_string(i) + ": " + output.error() +
                                      completed_before("failure", results)))};
    }
    call.push_exit_code(output->exit_code);
    results.push_back(RanCommand{command, std::move(output->stdout_text),
                                 std::move(output->stderr_text), output->exit_code,
                                 output->truncated, output->timed_out, output->cancelled});
    if (results.back().cancelled) {
      co_return RunFlowEnd{std::move(call),
                           fail(cancelled(std::string{kRequestCancelled} +
                                          completed_before("cancellation", results)))};
    }
    // A failing command ends the batch; it is not an error of the call.
    if (results.back().exit_code != 0U) break;
  }
  co_return RunFlowEnd{std::move(call), std::move(results)};
}

// GCC 12 misreads this coroutine frame's own operator new/delete pair as mismatched.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<RunFlowEnd> run_command_flow(std::shared_ptr<ToolContext> context, RunArgs args,
                                             std::shared_ptr<CancelToken> cancel, ToolCall call) {
  const auto ended = [&call](Failure failure) {
    return RunFlowEnd{std::move(call), fail(std::move(failure))};
  };
  auto profile = checked_profile(*context, args);
  if (!profile) co_return ended(std::move(profile.error()));
  const bool elevated = args.elevated.value_or(false);
  const std::uint32_t limit = args.timeout_secs.value_or(kDefaultTimeoutSecs);

  // Raced against the call's token: a connect under way is abandoned with its call.
  auto connected = co_await race(mcp_connection(context, args.server), cancel);
  if (!connected) co_return ended(cancelled());
  if (!*connected) co_return ended(error(std::move(connected->error())));

  const std::string name = profile->name;
  const std::string user = mcp_login_user(*profile);
  const auto recheck = [&] {
    return recheck_after_approval(context->profiles_path, name, user, elevated);
  };
  if (auto refused = recheck()) co_return ended(error(std::move(*refused)));

  ApprovalRequest request{name, user, args.cwd, args.commands, elevated, limit};
  // The two parts of the record the approval reads, each keeping the record alive.
  auto approval = co_await request_approval({context, &context->approvals},
                                            {context, &context->events}, std::move(request), cancel,
                                            connection_end(context, name, **connected));
  if (!approval) {
    co_return ended(Failure{std::string{approval_error_text(approval.error())},
                            approval_error_outcome(approval.error())});
  }
  call.set_approval_id(approval->id);
  if (approval->decision.kind != ApprovalDecision::Kind::Approved) {
    co_return ended(
        Failure{decision_text(approval->decision), decision_outcome(approval->decision)});
  }

  if (cancel->fired()) co_return ended(cancelled());
  if (auto refused = recheck()) co_return ended(error(std::move(*refused)));
  auto connection = check_mcp_connection(*context, name);
  if (!connection) co_return ended(cancelled(std::string{kDisconnected}));

  co_return co_await run_batch(std::move(connection), std::move(args), elevated, limit,
                               live_output(context, approval->id, 0), cancel, std::move(call));
}
#pragma GCC diagnostic pop

asio::awaitable<ToolResult> run_command(std::shared_ptr<ToolContext> context, RunArgs args,
                                        std::shared_ptr<CancelToken> cancel) {
  auto summary = run_command_summary(args.commands);
  auto call = ToolCall::open(context->audit, "run_command", args.server,
                             run_command_audit_args(args), summary);
  auto [call_done, flow] =
      co_await run_command_flow(context, std::move(args), std::move(cancel), std::move(call));
  ToolResult result;
  CallOutcome outcome;
  outcome.summary = std::move(summary);
  outcome.exit_codes = call_done.exit_codes();
  if (flow) {
    result = ToolResult{results_json(*flow), false};
    std::string transcript;
    for (const auto& command : *flow) {
      transcript += transcript_entry(command);
      outcome.output_bytes += command.stdout_text.size() + command.stderr_text.size();
    }
    outcome.detail = std::move(transcript);
    outcome.outcome = AuditOutcome::Approved;
  } else {
    result = ToolResult{flow.error().text, true};
    outcome.detail = redact(flow.error().text);
    outcome.outcome = flow.error().outcome;
  }
  write_audit_record(std::move(call_done), std::move(outcome));
  co_return result;
}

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
  if (!profile) co_return fail(error(std::move(profile.error())));
  auto connection = co_await mcp_connection(context, server);
  if (!connection) co_return fail(error(std::move(connection.error())));
  auto output = co_await exec_remote(*connection, telemetry::probe_command_line(profile->services),
                                     kReadToolLimitSecs, cancel);
  if (!output) co_return fail(error(std::move(output.error())));
  co_return telemetry::parse_metrics(output->stdout_text, profile->services)
      .transform(
          [](const telemetry::TelemetrySample& sample) { return pretty(metrics_json(sample)); })
      .transform_error([](const AppError& e) { return error(e.message()); });
}

asio::awaitable<ReadEnding> status_steps(std::shared_ptr<ToolContext> context, ServiceArgs args,
                                         std::shared_ptr<CancelToken> cancel) {
  auto profile = find_mcp_profile(context->profiles_path, args.server);
  if (!profile) co_return fail(error(std::move(profile.error())));
  if (!valid_unit_name(args.unit)) co_return fail(error("invalid unit name"));
  auto connection = co_await mcp_connection(context, args.server);
  if (!connection) co_return fail(error(std::move(connection.error())));
  auto output =
      co_await exec_remote(*connection, service_status_line(args.unit), kReadToolLimitSecs, cancel);
  if (!output) co_return fail(error(std::move(output.error())));
  co_return output->stdout_text + output->stderr_text;
}

// Runs the steps of a read-only remote tool raced against the call's token (a connect under
// way is abandoned with its call), records the call and shapes its result.
asio::awaitable<ToolResult> read_tool(asio::awaitable<ReadEnding> steps, ToolCall call,
                                      std::string summary, std::shared_ptr<CancelToken> cancel,
                                      bool counts_output) {
  auto raced = co_await race(std::move(steps), std::move(cancel));
  const ReadEnding ending = raced ? std::move(*raced) : ReadEnding{fail(cancelled())};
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
  ToolResult result{pretty(entries), false};
  write_audit_record(
      std::move(call),
      CallOutcome{
          std::to_string(entries.size()) + " servers", {}, std::nullopt, 0, AuditOutcome::Ok});
  return result;
}

asio::awaitable<ToolOutcome> run_tool(std::shared_ptr<ToolContext> context, ToolInvocation call,
                                      std::shared_ptr<CancelToken> cancel) {
  switch (call.tool) {
    case Tool::kListServers: co_return list_servers(context);
    case Tool::kGetMetrics:
      if (auto* args = std::get_if<ServerArgs>(&call.args)) {
        co_return co_await get_metrics(context, std::move(*args), cancel);
      }
      break;
    case Tool::kServiceStatus:
      if (auto* args = std::get_if<ServiceArgs>(&call.args)) {
        co_return co_await service_status(context, std::move(*args), cancel);
      }
      break;
    case Tool::kRunCommand:
      if (auto* args = std::get_if<RunArgs>(&call.args)) {
        co_return co_await run_command(context, std::move(*args), cancel);
      }
      break;
  }
  co_return ToolResult{"this tool is not available in this version of Brivex", true};
}

}  // namespace brivex::mcp
