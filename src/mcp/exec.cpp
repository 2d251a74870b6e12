#include "mcp/exec.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <mutex>
#include <variant>

#include "core/async_queue.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "ssh/remote_shell.hpp"

namespace brivex::mcp {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using ssh::ChannelEvent;
using ssh::SshChannel;

namespace {

// The local deadline's margin over the server's own `timeout`, which sends KILL ten seconds
// after the limit.
constexpr std::chrono::seconds kDeadlineMargin{15};
// How long trailing output is awaited after the exit status.
constexpr std::chrono::seconds kExitGrace{2};

bool counts_as_timeout(std::uint32_t status) { return status == 124 || status == 137; }

// The stderr line for a command ended by a signal; names outside the common set are quoted.
std::string signal_line(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kKnown{
      "ABRT", "ALRM", "FPE", "HUP", "ILL", "INT", "KILL", "PIPE", "QUIT", "SEGV", "TERM", "USR1"};
  std::string line = "killed by signal ";
  if (std::find(kKnown.begin(), kKnown.end(), name) != kKnown.end()) {
    line += name;
  } else {
    line += "Custom(\"";
    line += name;
    line += "\")";
  }
  line += '\n';
  return line;
}

void send_chunk(const OutputSink* sink, std::string chunk, bool stderr_stream) {
  if (sink == nullptr || !sink->send_event) return;
  (void)sink->send_event(
      OutputEvent{sink->approval_id, sink->index, std::move(chunk), stderr_stream});
}

// The start phase, run as its own task so that the execution can stop waiting for it: the
// channel open and the exec request each wait for the server's answer.
struct Start {
  struct Failed {
    std::string error;
  };
  struct Cancelled {};
  struct TimedOut {};
  // Empty while the start runs; Cancelled and TimedOut only as the wait's verdict.
  using Outcome =
      std::variant<std::monostate, std::shared_ptr<SshChannel>, Failed, Cancelled, TimedOut>;

  AsyncQueue<char> wake;  // pushed when the outcome is in
  std::mutex mutex;
  Outcome outcome;         // guarded by `mutex`
  bool abandoned = false;  // guarded by `mutex`: nobody waits for the outcome any more

  void settle(Outcome value) {
    {
      std::lock_guard lock{mutex};
      outcome = std::move(value);
    }
    wake.push(0);
  }
  [[nodiscard]] bool given_up() {
    std::lock_guard lock{mutex};
    return abandoned;
  }
};

// Awaits `wait` unless `cancel` fires first; then `wait` is cancelled.
template <class T>
asio::awaitable<void> unless_fired(asio::awaitable<T> wait, std::shared_ptr<CancelToken> cancel) {
  using namespace asio::experimental::awaitable_operators;
  if (!cancel) {
    (void)co_await std::move(wait);
    co_return;
  }
  (void)co_await on_own_strand(std::move(wait) || cancel->wait());
}

asio::awaitable<void> start_task(std::shared_ptr<ssh::SshConnection> connection,
                                 std::string command_line, std::shared_ptr<Start> start) {
  auto channel = co_await connection->open_session_channel();
  if (!channel) {
    start->settle(Start::Failed{"no se pudo abrir el canal: " + channel.error().text});
    co_return;
  }
  // Given up meanwhile: the command is not started at all; the channel goes with `channel`.
  if (start->given_up()) co_return;
  auto exec = co_await (*channel)->request_exec(std::move(command_line));
  if (!exec) {
    start->settle(Start::Failed{"no se pudo lanzar la orden: " + exec.error()});
    co_return;
  }
  start->settle(std::move(*channel));
}

// Waits for the start phase: the token takes precedence over its outcome, the outcome over
// the deadline. Whatever the start brings after it was given up is dropped with it.
asio::awaitable<Start::Outcome> run_start(std::shared_ptr<ssh::SshConnection> connection,
                                          std::string command_line,
                                          std::shared_ptr<CancelToken> cancel,
                                          Clock::time_point deadline) {
  if (cancel && cancel->fired()) co_return Start::Cancelled{};
  auto start = std::make_shared<Start>();
  runtime::spawn(start_task(std::move(connection), std::move(command_line), start));
  for (;;) {
    while (start->wake.try_receive()) {
    }
    Start::Outcome outcome;
    {
      std::lock_guard lock{start->mutex};
      if (cancel && cancel->fired()) {
        outcome = Start::Cancelled{};
      } else if (!std::holds_alternative<std::monostate>(start->outcome)) {
        outcome = std::move(start->outcome);
      } else if (Clock::now() >= deadline) {
        outcome = Start::TimedOut{};
      }
      if (!std::holds_alternative<std::monostate>(outcome)) start->abandoned = true;
    }
    if (!std::holds_alternative<std::monostate>(outcome)) co_return outcome;
    co_await unless_fired(start->wake.wait_until(deadline), cancel);
  }
}

}  // namespace

std::pair<std::string, bool> OutputCapture::into_text() const {
  return {to_valid_utf8(data), truncated};
}

void capture_output(OutputCapture& capture, std::string_view bytes, bool stderr_stream,
                    const OutputSink* sink) {
  const std::size_t room = kOutputLimit - capture.data.size();
  if (bytes.size() > room) capture.truncated = true;
  capture.data.append(bytes.substr(0, std::min(bytes.size(), room)));
  if (capture.truncated) {
    // Not even the stored part of the overflowing bytes reaches the live view.
    if (!capture.notice_sent) {
      capture.notice_sent = true;
      send_chunk(sink, std::string{kTruncationNotice}, stderr_stream);
    }
    return;
  }
  for (auto& text : capture.redactor.push(bytes)) send_chunk(sink, std::move(text), stderr_stream);
}

std::pair<std::string, bool> flush_output_tail(OutputCapture& capture, bool stderr_stream,
                                               const OutputSink* sink) {
  if (capture.truncated) {
    capture.redactor = StreamRedactor{};  // an incomplete line or a held key block, unseen
  } else if (auto rest = capture.redactor.finish()) {
    send_chunk(sink, std::move(*rest), stderr_stream);
  }
  return capture.into_text();
}

std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string build_command_line(std::string_view command, const std::optional<std::string>& cwd,
                               bool elevated, std::uint32_t limit_secs) {
  std::string inner;
  if (cwd) {
    inner = "cd -- " + shell_quote(*cwd) + " || exit 1\n";
  }
  inner += command;
  // `exec`: the login shell hands its place to the command. Otherwise the shell stays the
  // session's process while `timeout` runs in a process group of its own, and the TERM a
  // cancellation sends (to the session's group) would end the shell and leave the command
  // running; a command killed by a signal would also reach us as the shell's exit status.
  // The short options are those busybox's `timeout` knows too. `sh_command` carries the
  // script to `sh` through any login shell, csh's and fish included.
  std::string line = "exec ";
  if (elevated) line += "sudo -n ";
  line += "env DEBIAN_FRONTEND=noninteractive timeout -s TERM -k 10 ";
  line += std::to_string(limit_secs);
  line += ' ';
  line += ssh::sh_command(inner);
  line += " < /dev/null";
  return line;
}

namespace {

// What the wait for the end gathered.
struct Collected {
  OutputCapture out;
  OutputCapture err;
  std::optional<std::uint32_t> exit_code;
  bool cancelled = false;
  bool timed_out = false;
};

// The wait for output and for the end, on an open channel, which it closes. The deadline
// is a hard limit: a command that never stops printing ends there too.
asio::awaitable<Collected> collect(std::shared_ptr<SshChannel> channel,
                                   std::shared_ptr<CancelToken> cancel, Clock::time_point deadline,
                                   std::optional<OutputSink> sink) {
  const OutputSink* live = sink ? &*sink : nullptr;
  Collected result;
  bool exit_seen = false;
  for (;;) {
    if (cancel && cancel->fired()) {
      result.cancelled = true;
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      if (!exit_seen) result.timed_out = true;
      break;
    }
    auto event = channel->try_next_event();
    if (!event) {
      co_await unless_fired(channel->wait_event_until(deadline), cancel);
      continue;
    }
    using Kind = ChannelEvent::Kind;
    if (event->kind == Kind::Close || event->kind == Kind::StreamEnd) break;
    switch (event->kind) {
      case Kind::Data: capture_output(result.out, event->data, false, live); break;
      // libssh hands on every extended data type as standard error.
      case Kind::ExtendedData: capture_output(result.err, event->data, true, live); break;
      case Kind::ExitStatus:
        result.exit_code = static_cast<std::uint32_t>(event->exit_status);
        exit_seen = true;
        deadline = std::min(deadline, Clock::now() + kExitGrace);
        break;
      case Kind::ExitSignal:
        capture_output(result.err, signal_line(event->data), true, live);
        break;
      default: break;  // end of file: the status and the close are still to come
    }
  }
  // A command given up on must not run on: closing a channel without a pty leaves it going.
  if (!exit_seen) (void)co_await channel->send_signal("TERM");
  (void)co_await channel->close();
  co_return result;
}

}  // namespace

asio::awaitable<Expected<ExecOutput, std::string>> exec_remote(
    std::shared_ptr<ssh::SshConnection> connection, std::string command_line,
    std::uint32_t limit_secs, std::shared_ptr<CancelToken> cancel, std::optional<OutputSink> sink) {
  const auto deadline = Clock::now() + std::chrono::seconds(limit_secs) + kDeadlineMargin;
  const OutputSink* live = sink ? &*sink : nullptr;
  auto started = co_await run_start(connection, std::move(command_line), cancel, deadline);
  if (auto* failure = std::get_if<Start::Failed>(&started)) {
    co_return fail(std::move(failure->error));
  }
  Collected collected;
  if (auto* channel = std::get_if<std::shared_ptr<SshChannel>>(&started)) {
    collected = co_await collect(*channel, cancel, deadline, sink);
  }
  ExecOutput result;
  result.exit_code = collected.exit_code;
  result.cancelled = collected.cancelled || std::holds_alternative<Start::Cancelled>(started);
  result.timed_out = collected.timed_out || std::holds_alternative<Start::TimedOut>(started);

  auto [out_text, out_truncated] = flush_output_tail(collected.out, false, live);
  auto [err_text, err_truncated] = flush_output_tail(collected.err, true, live);
  result.stdout_text = redact(out_text);
  result.stderr_text = redact(err_text);
  result.truncated = out_truncated || err_truncated;
  if (result.exit_code && counts_as_timeout(*result.exit_code)) result.timed_out = true;
  co_return result;
}

}  // namespace brivex::mcp
