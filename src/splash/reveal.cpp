#include "splash/reveal.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brivex::splash {

void reveal_main_window(const shell::AppHandle& app) {
  auto gate = app.state().get<RevealGate>();
  {
    std::lock_guard lock{gate->mutex};
    if (gate->updating) {
      gate->reveal_pending = true;
      return;
    }
    // The first request reveals; every later one finds the work done. (A flag rather than
    // the splash window's existence, so that a splash window closed by hand before the
    // reveal still lets the main window be shown.)
    if (gate->revealed) return;
    gate->revealed = true;
  }
  const std::string main{kMainWindow};
  if (app.has_window(main)) {
    app.show_window(main);
    app.unminimize_window(main);
    app.focus_window(main);
  }
  app.close_window(std::string{kSplashWindow});
}

boost::asio::awaitable<void> splash_timer_task(shell::AppHandle app,
                                               std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer{co_await boost::asio::this_coro::executor,
                                  std::chrono::steady_clock::now() + delay};
  co_await timer.async_wait(boost::asio::use_awaitable);
  reveal_main_window(app);
}

}  // namespace brivex::splash
