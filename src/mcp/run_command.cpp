/*
 * Runs a batch of commands on a remote server over the assistant's SSH connection once it has been
 * approved, and records each call in the audit log. run_command opens the ToolCall and hands it to
 * run_command_flow, which checks the arguments, connects, waits for the decision and passes
 * control to run_batch. The ToolCall is moved along that path and comes back in RunFlowEnd on
 * success and failure alike, so run_command can still write its record. Profile and connection are
 * checked again after the approval, because both can change while it is pending.
 */
#include "mcp/run_command.hpp"

#include <string_view>

#include "core/race.hpp"
#include "core/unicode.hpp"
#include "mcp/approvals.hpp"
#include "mcp/assistant_connection.hpp"
#include "mcp/exec.hpp"
#include "mcp/redaction.hpp"
#include "ssh/session_manager.hpp"

namespace brivex::mcp {

namespace asio = boost::asio;

namespace {

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Returns the text of the first broken rule, or nullopt when the arguments may go on to the
// connect.
std::optional<std::string> check_run_args(const RunArgs& args, const profiles::Profile& profile) {
  if (args.commands.empty() || args.commands.size() > kMaxCommands) {
    return "commands must contain 1 to " + std::to_string(kMaxCommands) + " entries";
  }
  for (const auto& command : args.commands) {
    if (is_blank(command)) return "commands must not be empty";
  }
  // A second pass, so blank entries take precedence: a NUL in command 0 and a blank command 1 are
  // reported as the blank one.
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

// Empty when nothing has completed, so callers can append it without a test. A failure carries
// only text, so this is how earlier results still reach the caller.
std::string completed_before(std::string_view what, const std::vector<RanCommand>& results) {
  if (results.empty()) return {};
  return "\ncompleted before the " + std::string{what} + ":\n" + results_json(results);
}

// Returns once the assistant's connection to `name` has ended and no other has taken its
// place; the ended entry leaves the session map on the way.
asio::awaitable<void> connection_gone(std::weak_ptr<ToolContext> weak, std::string name,
                                      std::shared_ptr<ssh::SshConnection> connection) {
  // Each pass waits on one connection; if a live replacement is found under the same name, the
  // next pass waits on that one.
  for (;;) {
    co_await connection->wait_ended();
    // The wait can also return because this coroutine was cancelled, which says nothing about the
    // connection, so leave before the lookup.
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      co_return;
    }
    // Locked only after the wait and released at the end of the pass, so a pending wait does not
    // keep the context alive.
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
  // The lambda passes copies of its captures, so it can be called more than once. It holds the
  // connection strongly but the context weakly.
  return [weak = std::weak_ptr<ToolContext>(context), name = std::move(name),
          connection = std::move(connection)] { return connection_gone(weak, name, connection); };
}

// The page's live view of command `index` of approval `id`.
LiveOutput live_output(const std::shared_ptr<ToolContext>& context, std::uint64_t id,
                       std::uint64_t index) {
  // Yields false once the context is gone, instead of keeping it alive for the view.
  return LiveOutput{[weak = std::weak_ptr<ToolContext>(context)](McpEvent event) {
                      auto c = weak.lock();
                      return c && c->events.send(std::move(event));
                    },
                    id, index};
}

// The profile of a batch whose arguments passed their checks, once the audit folder is
// there: no command runs without a place to record it.
Expected<profiles::Profile, Failure> checked_profile(const ToolContext& context,
                                                     const RunArgs& args) {
  // The profile comes first because the rule on elevated commands depends on it; the folder is
  // made only for arguments that passed.
  auto profile = find_mcp_profile(context.profiles_path, args.server);
  if (!profile) return fail(Failure::error(std::move(profile.error())));
  if (auto refused = check_run_args(args, *profile)) return fail(Failure::error(*refused));
  const auto& folder = context.audit->folder;
  if (folder.empty() || !make_audit_folder(folder)) {
    return fail(Failure::error("audit log unavailable"));
  }
  return std::move(*profile);
}

// Runs the approved batch in order, up to the first command that does not exit with 0.
asio::awaitable<RunFlowEnd> run_batch(std::shared_ptr<ssh::SshConnection> connection, RunArgs args,
                                      bool elevated, std::uint32_t limit, LiveOutput view,
                                      std::shared_ptr<CancelToken> cancel, ToolCall call) {
  std::vector<RanCommand> results;
  for (std::size_t i = 0; i < args.commands.size(); ++i) {
    const auto& command = args.commands[i];
    // A fresh copy for each command, since the sink is moved into exec_remote and carries that
    // command's index.
    auto sink = view;
    sink.index = i;
    auto output =
        co_await exec_remote(connection, build_command_line(command, args.cwd, elevated, limit),
                             limit, cancel, std::move(sink));
    // No output means no RanCommand for this entry, only an error text. The index counts from 0,
    // so the second command fails as "command 1: ...".
    if (!output) {
      co_return RunFlowEnd{
          std::move(call),
          fail(Failure::error("command " + std::to_string(i) + ": " + output.error() +
                              completed_before("failure", results)))};
    }
    call.push_exit_code(output->exit_code);
    results.push_back(RanCommand{command, std::move(output->stdout_text),
                                 std::move(output->stderr_text), output->exit_code,
                                 output->truncated, output->timed_out, output->cancelled});
    // Tested before the exit code: a cancelled command that also lacks an exit code of 0 would
    // otherwise break out of the loop and end as a success. Its own partial result is already in
    // the list.
    if (results.back().cancelled) {
      co_return RunFlowEnd{std::move(call),
                           fail(Failure::cancelled(std::string{kRequestCancelled} +
                                                   completed_before("cancellation", results)))};
    }
    // A failing command ends the batch; it is not an error of the call.
    if (results.back().exit_code != 0U) break;
  }
  // A missing exit code also compares unequal to 0 and stops the batch. With exit codes 0 and 2
  // from the first two of three commands, two results are returned and the third never runs.
  co_return RunFlowEnd{std::move(call), std::move(results)};
}

}  // namespace

// Cuts after n UTF-8 scalar values rather than n bytes, so no character is split. For "aéb" and n
// = 2, the loop counts "a" and "é", then meets "b" at byte 3 and returns the first three bytes.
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
    // A command without an exit code gets null, which keeps it distinct from an exit with 0.
    entry["exit_code"] = result.exit_code ? nlohmann::ordered_json(*result.exit_code) : nullptr;
    entry["stdout"] = result.stdout_text;
    entry["stderr"] = result.stderr_text;
    entry["truncated"] = result.truncated;
    entry["timed_out"] = result.timed_out;
    array.push_back(std::move(entry));
  }
  return pretty_json(array);
}

std::string transcript_entry(const RanCommand& result) {
  // The outputs were redacted as they came; the command is the assistant's text.
  return "$ " + redact(result.command) + "\n" + result.stdout_text + result.stderr_text + "[exit " +
         (result.exit_code ? std::to_string(*result.exit_code) : std::string{"none"}) + "]\n";
}

std::string run_command_summary(const std::vector<std::string>& commands) {
  // The summary is made before the arguments are checked, so an empty batch does get here.
  const std::string_view first = commands.empty() ? std::string_view{} : commands.front();
  const auto end = first.find('\n');
  std::string_view line = first.substr(0, end);
  // The carriage return goes only when a newline followed it, as part of a CRLF line end.
  if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  // A final line end does not start another line.
  const bool several_lines = end != std::string_view::npos && end + 1 < first.size();
  std::string summary = first_chars(line, 80);
  // The sizes are in bytes and differ only if first_chars cut the line, so a line of exactly 80
  // characters gets no ellipsis.
  if (several_lines || summary.size() < line.size()) summary += "…";
  // Counts the commands beyond the first: three commands give " (+2)".
  if (commands.size() >= 2) summary += " (+" + std::to_string(commands.size() - 1) + ")";
  return redact(summary);
}

nlohmann::json run_command_audit_args(const RunArgs& args) {
  nlohmann::json object = nlohmann::json::object();
  object["server"] = args.server;
  object["commands"] = args.commands;
  object["elevated"] = args.elevated.value_or(false);
  // Options left out are recorded as null here and for the timeout, so the record tells a default
  // from a value that was given.
  object["cwd"] = args.cwd ? nlohmann::json(*args.cwd) : nullptr;
  object["timeoutSecs"] = args.timeout_secs ? nlohmann::json(*args.timeout_secs) : nullptr;
  return object;
}

// GCC 12 misreads this coroutine frame's own operator new/delete pair as mismatched.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<RunFlowEnd> run_command_flow(std::shared_ptr<ToolContext> context, RunArgs args,
                                             std::shared_ptr<CancelToken> cancel, ToolCall call) {
  // Moves the call out of the frame, so each use must be followed at once by co_return.
  const auto ended = [&call](Failure failure) {
    return RunFlowEnd{std::move(call), fail(std::move(failure))};
  };
  // Done before connecting, so a request with bad arguments opens no connection.
  auto profile = checked_profile(*context, args);
  if (!profile) co_return ended(std::move(profile.error()));
  const bool elevated = args.elevated.value_or(false);
  const std::uint32_t limit = args.timeout_secs.value_or(kDefaultTimeoutSecs);

  // Raced against the call's token: a connect under way is abandoned with its call.
  auto connected = co_await race(mcp_connection(context, args.server), cancel);
  // Two layers to unwrap: the outer one is empty when the token won the race, the inner one holds
  // the error of a failed connect.
  if (!connected) co_return ended(Failure::cancelled());
  if (!*connected) co_return ended(Failure::error(std::move(connected->error())));

  const std::string name = profile->name;
  const std::string user = mcp_login_user(*profile);
  // Reads from the profile path again on each call, with the name, user and elevation fixed above,
  // so what was approved is held against the current profile.
  const auto recheck = [&] {
    return recheck_after_approval(context->profiles_path, name, user, elevated);
  };
  // Asked before the approval too, so nobody is asked to approve a batch that is already refused.
  if (auto refused = recheck()) co_return ended(Failure::error(std::move(*refused)));

  // Copies the commands and cwd, since args is still needed for run_batch.
  ApprovalRequest request{name, user, args.cwd, args.commands, elevated, limit};
  // The two parts of the record the approval reads, each keeping the record alive.
  auto approval = co_await request_approval({context, &context->approvals},
                                            {context, &context->events}, std::move(request), cancel,
                                            connection_end(context, name, **connected));
  if (!approval) {
    co_return ended(Failure{std::string{approval_error_text(approval.error())},
                            approval_error_outcome(approval.error())});
  }
  // Set before the decision is looked at, so a call that was not approved carries the id in its
  // record as well.
  call.set_approval_id(approval->id);
  if (approval->decision.kind != ApprovalDecision::Kind::Approved) {
    co_return ended(
        Failure{decision_text(approval->decision), decision_outcome(approval->decision)});
  }

  if (cancel->fired()) co_return ended(Failure::cancelled());
  if (auto refused = recheck()) co_return ended(Failure::error(std::move(*refused)));
  // Looked up anew instead of reusing the one from the connect: connection_gone lets a replacement
  // take its place during the wait.
  auto connection = check_mcp_connection(*context, name);
  if (!connection) co_return ended(Failure::cancelled(std::string{kDisconnected}));

  // The index 0 is only a start value; run_batch sets it for each command.
  co_return co_await run_batch(std::move(connection), std::move(args), elevated, limit,
                               live_output(context, approval->id, 0), cancel, std::move(call));
}
#pragma GCC diagnostic pop

asio::awaitable<ToolResult> run_command(std::shared_ptr<ToolContext> context, RunArgs args,
                                        std::shared_ptr<CancelToken> cancel) {
  // Summary and audit arguments are both taken from args before it is moved into the flow.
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
    // A nonzero exit code still counts as a result rather than an error, so the caller must read
    // exit_code in the JSON.
    result = ToolResult{results_json(*flow), false};
    std::string transcript;
    for (const auto& command : *flow) {
      transcript += transcript_entry(command);
      // Counts the output text alone, without the "$" and "[exit ...]" parts of the transcript.
      outcome.output_bytes += command.stdout_text.size() + command.stderr_text.size();
    }
    outcome.detail = std::move(transcript);
    outcome.outcome = AuditOutcome::Approved;
  } else {
    result = ToolResult{flow.error().text, true};
    // The text can quote completed commands, which results_json leaves unredacted, so the copy for
    // the record is redacted here.
    outcome.detail = redact(flow.error().text);
    outcome.outcome = flow.error().outcome;
  }
  // Comes last because it consumes the call, whose exit codes were read above.
  write_audit_record(std::move(call_done), std::move(outcome));
  co_return result;
}

}  // namespace brivex::mcp
