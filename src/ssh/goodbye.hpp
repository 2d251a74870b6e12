// The end of a session the program itself closes: the disconnect message (reason 11, by
// application) reaches the server after everything queued before it, then the socket closes
// without resetting the connection. Session thread only; returns within `limit`.
#pragma once

#include <libssh/libssh.h>

#include <chrono>

namespace brivex::ssh {

// How long a goodbye may wait for the packets queued before it to leave, and for the server
// to close its side.
inline constexpr std::chrono::milliseconds kGoodbyeLimit{1000};

// `event` is the session's event loop (or null before it has one); `fd` the socket handed to
// the session. The session is disconnected afterwards and its socket closed.
void say_goodbye(ssh_session session, ssh_event event, int fd,
                 std::chrono::milliseconds limit = kGoodbyeLimit);

}  // namespace brivex::ssh
