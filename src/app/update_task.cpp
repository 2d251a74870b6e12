#include "app/update_task.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdio>

#include "app/config.hpp"
#include "core/async_queue.hpp"
#include "core/runtime.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "splash/reveal.hpp"
#include "updater/pass.hpp"

namespace brivex::app {
namespace {

updater::UpdaterSettings settings_for(std::string endpoint) {
  updater::UpdaterSettings settings;
  settings.endpoint = std::move(endpoint);
  settings.public_key = std::string(update_public_key());
  settings.running_version = std::string(kVersion);
  auto arguments = platform::command_line();
  if (!arguments.empty()) arguments.erase(arguments.begin());
  settings.arguments = std::move(arguments);
  settings.http.user_agent = "Brivex/" + std::string(kVersion) + " (updater)";
  settings.temp_folder = platform::temp_folder();
#ifdef BRIVEX_AUTOMATION
  if (auto key = platform::test_setting("UPDATE_PUBKEY")) settings.public_key = *key;
  if (auto limit = platform::test_setting("UPDATE_TIMEOUT_MS")) {
    long ms = 0;
    if (std::from_chars(limit->data(), limit->data() + limit->size(), ms).ec == std::errc{} &&
        ms > 0) {
      settings.http.timeout = std::chrono::milliseconds(ms);
    }
  }
#endif
  return settings;
}

void report_failure(const std::string& error) {
  std::string line = "[updater] " + error + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void release_gate(const shell::AppHandle& app) {
  auto gate = app.state().get<splash::RevealGate>();
  bool pending = false;
  {
    std::lock_guard lock{gate->mutex};
    pending = gate->reveal_pending;
    gate->updating = false;
    gate->reveal_pending = false;
  }
  if (pending) splash::reveal_main_window(app);
}

}  // namespace

void publish_update_status(const shell::AppHandle& app, const updater::UpdateStatus& status) {
  if (auto last = app.state().find<LastStatus>()) {
    std::lock_guard lock{last->mutex};
    last->status = status;
  }
  app.emit_to(std::string(splash::kSplashWindow), std::string(kUpdateEvent),
              updater::to_json(status));
}

nlohmann::ordered_json current_update_status(const shell::AppHandle& app) {
  std::optional<updater::UpdateStatus> copy;
  if (auto last = app.state().find<LastStatus>()) {
    std::lock_guard lock{last->mutex};
    copy = last->status;
  }
  return copy ? updater::to_json(*copy) : nlohmann::ordered_json(nullptr);
}

boost::asio::awaitable<void> updater_task(shell::AppHandle app, std::string endpoint) {
  auto pass = [app, settings = settings_for(std::move(endpoint))] {
    return updater::run_update_pass(settings, {.publish =
                                                   [&](const updater::UpdateStatus& status) {
                                                     publish_update_status(app, status);
                                                   },
                                               .report = report_failure});
  };
  // A cancelled wait (none) releases the gate like any other end of the pass.
  const auto result = co_await runtime::run_blocking(std::move(pass));
  if (result && result->end == updater::PassResult::End::InstallerStarted) {
    // The installer takes over; this process ends at once, its windows with it.
    std::fflush(nullptr);
    ::_exit(0);
  }
  release_gate(app);
}

}  // namespace brivex::app
