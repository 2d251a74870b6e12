#include "shell/notify.hpp"

#include <libnotify/notify.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <mutex>

#include "core/runtime.hpp"
#include "shell/handles.hpp"

namespace brivex::shell {
namespace {

void show(const std::string& title) {
  static std::once_flag init;
  std::call_once(init, [] { notify_init("Brivex"); });
  auto notification = adopt(notify_notification_new(title.c_str(), nullptr, nullptr));
  GError* raw_error = nullptr;
  const bool shown = notify_notification_show(notification.get(), &raw_error);
  ErrorPtr error{raw_error};
  if (!shown) {
    const std::string line = "brivex: no se pudo mostrar la notificación: " +
                             std::string(error ? error->message : "unknown") + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
}

}  // namespace

void show_notification_detached(std::string title) {
  boost::asio::post(runtime::context(), [title = std::move(title)] { show(title); });
}

}  // namespace brivex::shell
