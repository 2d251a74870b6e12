#include "shell/notify.hpp"

#include <libnotify/notify.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <mutex>

#include "core/runtime.hpp"

namespace brivex::shell {
namespace {

void show(const std::string& title) {
  static std::once_flag init;
  std::call_once(init, [] { notify_init("Brivex"); });
  NotifyNotification* notification = notify_notification_new(title.c_str(), nullptr, nullptr);
  GError* error = nullptr;
  if (!notify_notification_show(notification, &error)) {
    const std::string line = "brivex: no se pudo mostrar la notificación: " +
                             std::string(error != nullptr ? error->message : "unknown") + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
  if (error != nullptr) g_error_free(error);
  g_object_unref(notification);
}

}  // namespace

void show_notification_detached(std::string title) {
  boost::asio::post(runtime::context(), [title = std::move(title)] { show(title); });
}

}  // namespace brivex::shell
