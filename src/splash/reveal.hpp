// The reveal: the one step that shows the main window and closes the splash window.
// While an update pass runs a request is only recorded; the update task performs it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <mutex>

#include "shell/shell.hpp"

namespace brivex::splash {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kSplashWindow = "splashscreen";

struct RevealGate {
  std::mutex mutex;
  bool updating = false;        // an update pass is running or about to start
  bool reveal_pending = false;  // a reveal was asked for while `updating`
  bool revealed = false;        // the main window has been shown
};

// Shows, restores and focuses the main window and closes the splash window, once per
// process; callable from any thread. Does nothing after the first reveal.
void reveal_main_window(const shell::AppHandle& app);

// Ten seconds after it starts, asks for the reveal.
[[nodiscard]] boost::asio::awaitable<void> splash_timer_task(
    shell::AppHandle app, std::chrono::milliseconds delay = std::chrono::seconds(10));

}  // namespace brivex::splash
