// run_command, the one tool that changes a server: its arguments' checks, the assistant's
// connection, the user's approval, the batch's run, and what the assistant, the page and
// the audit log are told of it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/result.hpp"
#include "mcp/audit.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/protocol.hpp"
#include "mcp/server_state.hpp"
#include "mcp/tool_text.hpp"

namespace brivex::mcp {

inline constexpr std::size_t kMaxCommands = 10;
inline constexpr std::uint32_t kMaxTimeoutSecs = 600;
inline constexpr std::uint32_t kDefaultTimeoutSecs = 120;

// The first `n` Unicode scalar values of UTF-8 `text`, the whole text when shorter.
[[nodiscard]] std::string first_chars(std::string_view text, std::size_t n);

// One command of a batch that ran.
struct RanCommand {
  std::string command;  // as the assistant sent it
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::uint32_t> exit_code;
  bool truncated = false;
  bool timed_out = false;
  bool cancelled = false;  // never written
};

// The pretty-printed array of {command, exit_code, stdout, stderr, truncated, timed_out}.
[[nodiscard]] std::string results_json(const std::vector<RanCommand>& results);
// "$ command\n" + stdout + stderr + "[exit N]\n" ("none" without a status), the command
// redacted: the outputs already are, and a text redacted twice may lose what stood after a
// marker.
[[nodiscard]] std::string transcript_entry(const RanCommand& result);
// The one line the page and the audit log show for a batch, redacted.
[[nodiscard]] std::string run_command_summary(const std::vector<std::string>& commands);
// The arguments as the audit line shows them.
[[nodiscard]] nlohmann::json run_command_audit_args(const RunArgs& args);

// How a run_command flow ends: its audit record (the approval and the exit codes noted),
// and the results of the commands that ran or how the call ends without them.
struct RunFlowEnd {
  ToolCall call;
  Expected<std::vector<RanCommand>, Failure> results;
};

// The checks, the connection, the approval and the run of the batch. The record travels
// with the flow, so that a flow dropped on the way records what it had gathered. Here and
// in run_command, `cancel` (never null) fires when the request is cancelled.
[[nodiscard]] boost::asio::awaitable<RunFlowEnd> run_command_flow(
    std::shared_ptr<ToolContext> context, RunArgs args, std::shared_ptr<CancelToken> cancel,
    ToolCall call);

// The flow, its audit line and the result the assistant reads.
[[nodiscard]] boost::asio::awaitable<ToolResult> run_command(std::shared_ptr<ToolContext> context,
                                                             RunArgs args,
                                                             std::shared_ptr<CancelToken> cancel);

}  // namespace brivex::mcp
