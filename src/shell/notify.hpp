// Desktop notifications (libnotify).
#pragma once

#include <string>

namespace brivex::shell {

// Shows one notification with `title` and no body, on a thread of the shared runtime; a
// failure is one line on standard error.
void show_notification_detached(std::string title);

}  // namespace brivex::shell
