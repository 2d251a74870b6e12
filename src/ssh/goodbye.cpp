#include "ssh/goodbye.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/unique_fd.hpp"

namespace brivex::ssh {

namespace {

using Clock = std::chrono::steady_clock;

// What is read and thrown away at a time while the server finishes.
constexpr std::size_t kDiscardChunk = 4096;

// A socket closed with unread bytes in it resets the connection, and the server may lose
// what was sent just before. Half-close, and read until the server closes its side.
void close_after_goodbye(platform::UniqueFd socket, Clock::time_point deadline) {
  const int fd = socket.get();
  ::shutdown(fd, SHUT_WR);
  char discard[kDiscardChunk];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd readable{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
}

// Waits until the socket would take more bytes, or the deadline.
void wait_writable(int fd, Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  pollfd writable{fd, POLLOUT, 0};
  if (left.count() > 0) (void)::poll(&writable, 1, static_cast<int>(left.count()));
}

}  // namespace

// libssh writes one packet per poll turn and buffers the rest, and ssh_disconnect drops
// that buffer, its own message included, and leaves a socket handed to it through
// SSH_OPTIONS_FD open. Its message leaves at once only while libssh holds the socket for
// writable: a poll turn that saw POLLOUT and wrote nothing. A turn that reads a packet the
// server sent meanwhile (the answer to a channel's close, a keepalive, a window) may write
// an answer, which takes that mark again, and the message would stay in the buffer. So:
// send what is queued (the channels' EOF and close), then poll until a turn writes nothing,
// then say goodbye and close.
void say_goodbye(ssh_session session, ssh_event event, int fd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  ssh_counter_struct sent{};
  ssh_counter_struct packets{};
  ssh_set_counters(session, &sent, &packets);
  ssh_blocking_flush(session, static_cast<int>(limit.count()));
  if (event != nullptr) {
    for (;;) {
      wait_writable(fd, deadline);
      const auto before = sent.out_bytes;
      ssh_event_dopoll(event, 0);
      if (sent.out_bytes == before || Clock::now() >= deadline || ssh_get_fd(session) != fd) break;
    }
  }
  ssh_set_counters(session, nullptr, nullptr);
  const bool still_open = ssh_get_fd(session) == fd;
  ssh_disconnect(session);
  if (still_open) close_after_goodbye(platform::UniqueFd{fd}, deadline);
}

}  // namespace brivex::ssh
