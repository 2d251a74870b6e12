#include "app/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <tuple>
#include <utility>

#include "app/update_task.hpp"
#include "commands/arguments.hpp"
#include "commands/connection_commands.hpp"
#include "commands/mcp_commands.hpp"
#include "commands/profile_commands.hpp"
#include "commands/telemetry_commands.hpp"
#include "core/runtime.hpp"
#include "mcp/events.hpp"
#include "mcp/server.hpp"
#include "splash/reveal.hpp"

namespace brivex::app {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using Body = std::function<void(shell::Invoke&)>;

struct Command {
  std::string_view name;
  Body run;
  std::vector<std::string_view> arguments;  // the keys of the page's call
};

// Answers a body's outcome: the result, or the command error object.
void settle(shell::Reply& reply, Result<Json> outcome) {
  if (outcome) {
    reply.resolve(std::move(*outcome));
  } else {
    reply.reject(serialize_command_error(outcome.error()));
  }
}

// Reads the parameters in order; the first fault rejects the call with the bridge's text.
template <class... P, std::size_t... I>
std::optional<std::tuple<P...>> read_parameters(
    shell::Invoke& invoke, const std::array<std::string_view, sizeof...(P)>& names,
    std::index_sequence<I...>) {
  std::tuple<std::optional<P>...> values;
  std::string fault;
  [[maybe_unused]] auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    using T = std::tuple_element_t<K, std::tuple<P...>>;
    auto value = commands::read_parameter<T>(invoke, names[K]);
    if (!value) {
      fault = value.error();
      return false;
    }
    std::get<K>(values).emplace(std::move(*value));
    return true;
  };
  if (!(one(std::integral_constant<std::size_t, I>{}) && ...)) {
    invoke.reply.reject(fault);
    return std::nullopt;
  }
  return std::tuple<P...>{std::move(*std::get<I>(values))...};
}

// A command that runs as a task: the call moves into the task, which reads the parameters
// named in `names` (arguments and state objects, in the order the body takes them) and runs
// the body to its end.
template <class... P>
Command task(std::string_view name, asio::awaitable<Result<Json>> (*body)(shell::AppHandle, P...),
             std::array<std::string_view, sizeof...(P)> names) {
  std::vector<std::string_view> arguments;
  std::size_t at = 0;
  ((commands::kIsArgument<P> ? (void)arguments.push_back(names[at++]) : (void)++at), ...);
  return {name,
          [body, names](shell::Invoke& call) {
            runtime::spawn(
                [](shell::Invoke invoke, decltype(body) run,
                   std::array<std::string_view, sizeof...(P)> keys) -> asio::awaitable<void> {
                  auto params =
                      read_parameters<P...>(invoke, keys, std::index_sequence_for<P...>{});
                  if (!params) co_return;
                  auto outcome = co_await std::apply(
                      [&](P&... p) { return run(invoke.app, std::move(p)...); }, *params);
                  settle(invoke.reply, std::move(outcome));
                }(std::move(call), body, names));
          },
          std::move(arguments)};
}

void app_ready(shell::Invoke& call) {
  splash::reveal_main_window(call.app);
  call.reply.resolve(nullptr);
}

void update_status(shell::Invoke& call) { call.reply.resolve(current_update_status(call.app)); }

#ifdef BRIVEX_AUTOMATION
// Test builds only: commands that exercise the bridge's argument reading and error objects.
asio::awaitable<Result<Json>> test_arguments(shell::AppHandle, std::string name, std::uint32_t cols,
                                             std::uint16_t port, std::uint64_t id,
                                             std::optional<std::string> original_name) {
  Json out;
  out["name"] = name;
  out["cols"] = cols;
  out["port"] = port;
  out["id"] = id;
  out["originalName"] = original_name ? Json(*original_name) : Json();
  co_return out;
}

asio::awaitable<Result<Json>> test_fail(shell::AppHandle, std::string kind) {
  if (kind == "HostKeyChanged") co_return fail(AppError::host_key_changed("SHA256:test"));
  if (kind == "AgentEmpty") co_return fail(AppError::agent_empty());
  co_return fail(AppError::io(kind));
}

asio::awaitable<Result<Json>> test_channel(shell::AppHandle, shell::Channel channel,
                                           std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!channel.send(Json{{"n", i}})) break;
  }
  co_return Json(count);
}

// Streams `count` messages of `bytes` characters of padding, `gap_us` apart (0: back to
// back), each stamped with the wall-clock microsecond of its send() (the page's
// performance.timeOrigin + now() reads the same clock), so that a page can time the road
// from send() to its onmessage. Answers how many were sent and how long sending took.
asio::awaitable<Result<Json>> test_stream(shell::AppHandle, shell::Channel channel,
                                          std::uint32_t count, std::uint32_t bytes,
                                          std::uint32_t gap_us) {
  using namespace std::chrono;
  const std::string pad(bytes, 'x');
  asio::steady_timer timer{co_await asio::this_coro::executor};
  const auto start = steady_clock::now();
  auto next = start;
  std::uint32_t sent = 0;
  for (; sent < count; ++sent) {
    if (gap_us != 0) {
      next += microseconds(gap_us);
      timer.expires_at(next);
      co_await timer.async_wait(asio::use_awaitable);
    }
    Json message{{"n", sent}, {"pad", pad}};
    message["t"] = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    if (!channel.send(message)) break;
  }
  co_return Json{{"sent", sent},
                 {"sendUs", duration_cast<microseconds>(steady_clock::now() - start).count()}};
}

// Sends the page a burst of the bridge's events through its real subscriber: `calls`
// finished read-only calls, then `approvals` automatically approved batches, each with
// `bytes` of live output in chunks of `chunk` bytes and its closing `call`. Ids start far
// above what a real run reaches. Answers how many events were delivered.
asio::awaitable<Result<Json>> test_mcp_burst(shell::AppHandle, std::uint32_t calls,
                                             std::uint32_t approvals, std::uint32_t bytes,
                                             std::uint32_t chunk,
                                             commands::State<mcp::McpServer> mcp) {
  constexpr std::uint64_t kFirstId = 1'000'000;
  std::uint64_t delivered = 0;
  auto send = [&](mcp::McpEvent event) { delivered += mcp->send_event(std::move(event)) ? 1 : 0; };
  auto finished = [](std::uint64_t id, std::string tool, std::optional<std::uint64_t> approval) {
    mcp::CallEvent call;
    call.id = id;
    call.at = "2026-12-16T12:00:00Z";
    call.tool = std::move(tool);
    call.profile = "burst";
    call.summary = "burst " + std::to_string(id);
    call.outcome = mcp::AuditOutcome::Ok;
    call.duration_ms = 1;
    call.approval_id = approval;
    return call;
  };
  for (std::uint32_t i = 0; i < calls; ++i) send(finished(kFirstId + i, "list_servers", {}));
  // Lines of 63 letters, as a command's output comes.
  std::string piece(std::max<std::uint32_t>(chunk, 1), 'y');
  for (std::size_t at = 63; at < piece.size(); at += 64) piece[at] = '\n';
  for (std::uint32_t a = 0; a < approvals; ++a) {
    const std::uint64_t id = kFirstId + a;
    send(mcp::ApprovalRequestedEvent{id, "burst", "root", {}, {"yes"}, false, 120, true});
    for (std::uint32_t sent = 0; sent < bytes; sent += static_cast<std::uint32_t>(piece.size())) {
      send(mcp::OutputEvent{id, 0, piece, false});
    }
    send(finished(kFirstId + calls + a, "run_command", id));
  }
  co_return Json{{"delivered", delivered}};
}
#endif

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"app_ready", app_ready, {}},
      {"update_status", update_status, {}},
      task("connect", commands::connect, {"name", "sessions", "pending"}),
      task("trust_host_key", commands::trust_host_key, {"name", "fingerprint", "pending"}),
      task("open_terminal", commands::open_terminal,
           {"name", "cols", "rows", "onEvent", "sessions"}),
      task("terminal_input", commands::terminal_input, {"id", "data", "sessions"}),
      task("terminal_resize", commands::terminal_resize, {"id", "cols", "rows", "sessions"}),
      task("close_terminal", commands::close_terminal, {"id", "sessions"}),
      task("start_telemetry", commands::start_telemetry,
           {"name", "onEvent", "", "sessions", "telemetry"}),
      task("stop_telemetry", commands::stop_telemetry, {"name", "", "telemetry"}),
      task("mcp_status", commands::mcp_status, {"mcp"}),
      task("mcp_set_enabled", commands::mcp_set_enabled, {"enabled", "port", "mcp"}),
      task("mcp_set_auto_approve", commands::mcp_set_auto_approve, {"enabled", "mcp"}),
      task("mcp_regenerate_token", commands::mcp_regenerate_token, {"mcp"}),
      task("mcp_subscribe", commands::mcp_subscribe, {"onEvent", "mcp"}),
      task("mcp_answer", commands::mcp_answer, {"id", "approved", "reason", "mcp"}),
      task("list_profiles", commands::list_profiles, {}),
      task("save_profile", commands::save_profile, {"profile", "originalName", "sessions", "mcp"}),
      task("delete_profile", commands::delete_profile,
           {"name", "", "sessions", "telemetry", "mcp"}),
      task("disconnect", commands::disconnect, {"name", "", "sessions", "telemetry", "mcp"}),
#ifdef BRIVEX_AUTOMATION
      task("__test_arguments", test_arguments, {"name", "cols", "port", "id", "originalName"}),
      task("__test_fail", test_fail, {"kind"}),
      task("__test_channel", test_channel, {"onEvent", "count"}),
      task("__test_stream", test_stream, {"onEvent", "count", "bytes", "gapUs"}),
      task("__test_mcp_burst", test_mcp_burst, {"calls", "approvals", "bytes", "chunk", "mcp"}),
#endif
  };
  return table;
}

}  // namespace

Json serialize_command_error(const AppError& error) {
  Json out = Json::object();
  out["kind"] = error.kind_name();
  out["message"] = error.message();
  if (auto fingerprint = error.fingerprint()) out["fingerprint"] = *fingerprint;
  return out;
}

std::vector<CommandKeys> command_keys() {
  std::vector<CommandKeys> out;
  for (const auto& command : commands()) {
    if (!command.name.starts_with("__")) out.push_back({command.name, command.arguments});
  }
  return out;
}

bool invoke_handler(shell::Invoke& invoke) {
  for (const auto& command : commands()) {
    if (command.name == invoke.command) {
      command.run(invoke);
      return true;
    }
  }
  return false;
}

}  // namespace brivex::app
