// One server profile against whatever server and agent a case brings, used the way the
// program uses it: the user's connection (trust on first sight, terminals, the telemetry
// task) and the assistant's own (the tools, with automatic approval).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "mcp/read_tools.hpp"
#include "mcp/run_command.hpp"
#include "mcp/server_state.hpp"
#include "profiles/store.hpp"
#include "ssh/session_manager.hpp"
#include "ssh/site.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/sampler.hpp"

namespace brivex::peers {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using ssh::test_site::TerminalEvents;
using test::run;

using ssh::test_site::kWait;
constexpr telemetry::SamplingTiming kQuick{.period = 200ms, .probe_limit = 10000ms};

// The messages of one sampling task, as the page's channel gets them.
class TelemetryPage {
 public:
  telemetry::EventSink sink() {
    return [state = state_](Json message) {
      std::lock_guard lock{state->mutex};
      state->messages.push_back(std::move(message));
      state->changed.notify_all();
      return true;
    };
  }
  // The first message, once it has come.
  [[nodiscard]] std::optional<Json> first(std::chrono::milliseconds limit = kWait) {
    std::unique_lock lock{state_->mutex};
    if (!state_->changed.wait_for(lock, limit, [&] { return !state_->messages.empty(); })) {
      return std::nullopt;
    }
    return state_->messages.front();
  }
  [[nodiscard]] std::vector<Json> messages() const {
    std::lock_guard lock{state_->mutex};
    return state_->messages;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Json> messages;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class PeerSite {
 public:
  static constexpr const char* kName = "servidor";

  // `desktop_locale`: the locale of the desktop the program runs in (none by default); its
  // terminals are given it as the program gives it.
  PeerSite(std::uint16_t port, std::filesystem::path agent_socket,
           std::vector<std::string> services = {}, ssh::Environment desktop_locale = {}) {
    ssh::ConnectSettings settings;
    settings.client = ssh::test_site::kQuickKeepalive;
    settings.terminal_environment = ssh::terminal_locale(std::move(desktop_locale));
    settings.agent_socket = [socket = std::move(agent_socket)]() {
      return std::optional<std::filesystem::path>{socket};
    };
    context->sessions = std::make_shared<ssh::SessionManager>(std::move(settings));
    context->profiles_path = dir / "profiles.toml";
    context->known_hosts_path = dir / "known_hosts";
    context->audit_path = dir / "audit";
    context->audit->folder = context->audit_path;
    context->events.subscribe([](mcp::McpEvent) { return true; });
    context->approvals.set_auto_approve(true);
    profile.name = kName;
    profile.host = "127.0.0.1";
    profile.port = port;
    profile.user = test::SshServer::user();
    profile.services = std::move(services);
    profile.mcp_enabled = true;
    EXPECT_TRUE(profiles::write_profiles_file(context->profiles_path, {profile}));
  }
  PeerSite(const PeerSite&) = delete;
  PeerSite& operator=(const PeerSite&) = delete;
  ~PeerSite() {
    telemetry->stop(kName, std::numeric_limits<std::uint64_t>::max());
    context->sessions->close_terminals_of(kName);
    context->sessions->remove(kName, false);
    context->sessions->remove(kName, true);
  }

  // The user's first connect meets an unknown key, trusts it as the trust command does,
  // and connects again.
  void trust_and_connect() {
    auto outcome = run(context->sessions->ssh_connect(profile, context->known_hosts_path, false));
    auto* unknown = std::get_if<ssh::HostKeyOutcome>(&outcome);
    ASSERT_TRUE(unknown && unknown->kind == ssh::HostKeyVerdict::Unknown)
        << ssh::test_site::describe(outcome);
    auto line = ssh::known_hosts_line(profile.host, profile.port, unknown->key);
    ASSERT_TRUE(line) << line.error().debug();
    ASSERT_TRUE(ssh::append_known_host(context->known_hosts_path, *line));
    outcome = run(context->sessions->ssh_connect(profile, context->known_hosts_path, false));
    ASSERT_TRUE(std::holds_alternative<ssh::Connected>(outcome))
        << ssh::test_site::describe(outcome);
  }

  // A terminal whose reader keeps up, as the page's widget does.
  [[nodiscard]] Result<std::uint32_t> open_terminal(TerminalEvents& events) {
    auto id = run(context->sessions->open_terminal(kName, 80, 24, events.sink()));
    if (id) {
      events.keep_up([weak = std::weak_ptr<ssh::SessionManager>(context->sessions),
                      id = *id](std::uint64_t total) {
        if (auto manager = weak.lock()) manager->acknowledge_output(id, total);
      });
    }
    return id;
  }
  [[nodiscard]] Result<void> type(std::uint32_t id, std::string bytes) {
    ssh::TerminalCommand command;
    command.bytes = std::move(bytes);
    return run(context->sessions->send_to_terminal(id, std::move(command)));
  }

  // Starts the profile's sampling task as start_telemetry does.
  void start_telemetry(TelemetryPage& page) {
    auto signal = telemetry::StopSignal::make();
    ASSERT_TRUE(telemetry->begin(kName, ++arrival_, signal));
    runtime::spawn(telemetry::sampling_task(kName, profile.services, signal, page.sink(),
                                            context->sessions, telemetry, kQuick));
  }

  [[nodiscard]] mcp::ToolResult run_command(std::vector<std::string> commands,
                                            std::optional<std::string> cwd = std::nullopt,
                                            std::optional<std::uint32_t> timeout = std::nullopt) {
    return run(mcp::run_command(
        context, mcp::RunArgs{kName, std::move(commands), {}, std::move(cwd), timeout},
        CancelToken::make()));
  }
  [[nodiscard]] mcp::ToolResult get_metrics() {
    return run(mcp::get_metrics(context, mcp::ServerArgs{kName}, CancelToken::make()));
  }

  test::TempDir dir;
  profiles::Profile profile;
  std::shared_ptr<mcp::ToolContext> context = std::make_shared<mcp::ToolContext>();
  std::shared_ptr<telemetry::TelemetryManager> telemetry =
      std::make_shared<telemetry::TelemetryManager>();

 private:
  std::uint64_t arrival_ = 0;
};

// The results of a run_command call that succeeded; a failed test when it did not.
inline Json command_results(const mcp::ToolResult& result) {
  EXPECT_FALSE(result.is_error) << result.text;
  if (result.is_error) return Json::array();
  return Json::parse(result.text);
}

}  // namespace brivex::peers
