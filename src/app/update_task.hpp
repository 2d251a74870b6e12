// The update pass at start-up, as the program runs it: the phases kept for the splash page
// and sent to it, the reveal handed back at the end.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <optional>
#include <string>

#include "shell/shell.hpp"
#include "updater/status.hpp"

namespace brivex::app {

inline constexpr std::string_view kUpdateEvent = "brivex://update";

// The latest published phase, for a page that starts listening late.
struct LastStatus {
  std::mutex mutex;
  std::optional<updater::UpdateStatus> status;
};

// Keeps `status` in LastStatus, then sends it to the splash page.
void publish_update_status(const shell::AppHandle& app, const updater::UpdateStatus& status);

// The `update_status` answer: the latest phase's JSON form, or null.
[[nodiscard]] nlohmann::ordered_json current_update_status(const shell::AppHandle& app);

// One pass against `endpoint`. Ends the process with code 0 once an installer has started;
// otherwise releases the reveal gate and performs a reveal asked for meanwhile.
[[nodiscard]] boost::asio::awaitable<void> updater_task(shell::AppHandle app, std::string endpoint);

}  // namespace brivex::app
