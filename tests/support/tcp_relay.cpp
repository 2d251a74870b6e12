#include "support/tcp_relay.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>

namespace brivex::test {

namespace {

constexpr std::size_t kBufferRoom = 1 << 20;  // per direction, before reading pauses

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

// One relayed connection: side 0 is the client that connected to the relay, side 1 the
// target. pending[i] holds what side i sent and side 1 - i has not taken yet.
struct TcpRelay::Link {
  using Clock = std::chrono::steady_clock;
  std::array<int, 2> fd{-1, -1};
  std::array<std::string, 2> pending;
  // What side i sent that a delay keeps until its time comes, oldest first.
  std::array<std::deque<std::pair<Clock::time_point, std::string>>, 2> delayed;
  std::array<bool, 2> read_closed{false, false};
  std::array<bool, 2> write_shut{false, false};
  bool frozen = false;
  bool held = false;  // what the target sent waits in pending[1]

  void close_both() {
    for (int& f : fd) {
      if (f >= 0) {
        ::shutdown(f, SHUT_RDWR);
        ::close(f);
      }
      f = -1;
    }
  }
};

TcpRelay::TcpRelay(std::uint16_t target_port) : target_port_(target_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  auto address = loopback(0);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("the relay cannot listen");
  }
  port_ = ntohs(address.sin_port);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
  wake_read_ = pipe_fds[0];
  wake_write_ = pipe_fds[1];
  thread_ = std::thread([this] { run(); });
}

TcpRelay::~TcpRelay() {
  {
    std::lock_guard lock{mutex_};
    stopping_ = true;
  }
  wake();
  thread_.join();
  ::close(listener_);
  ::close(wake_read_);
  ::close(wake_write_);
}

void TcpRelay::cut() {
  on_relay_thread([](std::vector<Link>& links) {
    for (auto& link : links) link.close_both();
    links.clear();
  });
}

void TcpRelay::freeze() {
  on_relay_thread([](std::vector<Link>& links) {
    for (auto& link : links) {
      link.frozen = true;
      for (int side = 0; side < 2; ++side) {
        link.pending[side].clear();
        link.delayed[side].clear();
      }
    }
  });
}

void TcpRelay::hold_replies() {
  on_relay_thread([this](std::vector<Link>& links) {
    hold_new_ = true;
    for (auto& link : links) link.held = true;
  });
}

void TcpRelay::release() {
  on_relay_thread([this](std::vector<Link>& links) {
    hold_new_ = false;
    for (auto& link : links) link.held = false;
  });
}

void TcpRelay::delay(std::chrono::milliseconds delay) {
  on_relay_thread([this, delay](std::vector<Link>&) { delay_ = delay; });
}

void TcpRelay::inject_replies(std::string bytes) {
  on_relay_thread([bytes = std::move(bytes)](std::vector<Link>& links) {
    for (auto& link : links) {
      if (!link.frozen) link.pending[1] += bytes;
    }
  });
}

std::size_t TcpRelay::accepted() const {
  std::lock_guard lock{mutex_};
  return accepted_;
}

TcpRelay::Traffic TcpRelay::from_clients() const {
  std::lock_guard lock{mutex_};
  return traffic_[0];
}

TcpRelay::Traffic TcpRelay::from_targets() const {
  std::lock_guard lock{mutex_};
  return traffic_[1];
}

void TcpRelay::wake() const {
  const char byte = 1;
  (void)!::write(wake_write_, &byte, 1);
}

void TcpRelay::on_relay_thread(std::function<void(std::vector<Link>&)> command) {
  std::unique_lock lock{mutex_};
  commands_.push_back(std::move(command));
  const std::size_t ticket = ++commands_queued_;
  wake();
  done_.wait(lock, [&] { return commands_run_ >= ticket; });
}

void TcpRelay::run() {
  std::vector<Link> links;
  std::vector<pollfd> polled;
  for (;;) {
    // Delayed bytes whose time has come join what waits to be sent.
    const auto now = Link::Clock::now();
    int timeout = -1;
    for (auto& link : links) {
      for (int side = 0; side < 2; ++side) {
        auto& queue = link.delayed[side];
        while (!queue.empty() && queue.front().first <= now) {
          link.pending[side] += queue.front().second;
          queue.pop_front();
        }
        if (!queue.empty()) {
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(queue.front().first - now);
          timeout = timeout < 0 ? static_cast<int>(left.count())
                                : std::min(timeout, static_cast<int>(left.count()));
        }
      }
    }
    polled.clear();
    polled.push_back({wake_read_, POLLIN, 0});
    polled.push_back({listener_, POLLIN, 0});
    for (const auto& link : links) {
      for (int side = 0; side < 2; ++side) {
        short events = 0;
        if (!link.read_closed[side] && (link.frozen || link.pending[side].size() < kBufferRoom)) {
          events |= POLLIN;
        }
        const bool withheld = link.held && side == 0;
        if (!link.frozen && !withheld && !link.pending[1 - side].empty()) events |= POLLOUT;
        // A descriptor with nothing to wait for is left out, or its hang-up would spin.
        polled.push_back({events != 0 ? link.fd[side] : -1, events, 0});
      }
    }
    if (::poll(polled.data(), polled.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll");
    }

    if (polled[0].revents != 0) {
      char drain[64];
      while (::read(wake_read_, drain, sizeof drain) > 0) {
      }
      std::unique_lock lock{mutex_};
      if (stopping_) break;
      auto commands = std::move(commands_);
      commands_.clear();
      lock.unlock();
      for (auto& command : commands) command(links);
      lock.lock();
      commands_run_ += commands.size();
      done_.notify_all();
      continue;  // the links may have changed under the poll set
    }

    const std::size_t polled_links = links.size();  // links accepted below wait for the next turn
    if (polled[1].revents & POLLIN) {
      for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) break;
        const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto address = loopback(target_port_);
        if (target < 0 ||
            ::connect(target, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
          ::close(client);
          if (target >= 0) ::close(target);
          continue;
        }
        set_nonblocking(client);
        set_nonblocking(target);
        Link link;
        link.fd = {client, target};
        link.held = hold_new_;
        links.push_back(std::move(link));
        std::lock_guard lock{mutex_};
        ++accepted_;
      }
    }

    for (std::size_t i = 0; i < polled_links; ++i) {
      auto& link = links[i];
      bool broken = false;
      for (int side = 0; side < 2 && !broken; ++side) {
        const short revents = polled[2 + 2 * i + static_cast<std::size_t>(side)].revents;
        if (revents == 0) continue;
        if (revents & (POLLIN | POLLHUP | POLLERR)) {
          char buffer[65536];
          const ssize_t n = ::read(link.fd[side], buffer, sizeof buffer);
          if (n > 0) {
            if (!link.frozen && delay_.count() > 0) {
              link.delayed[side].emplace_back(Link::Clock::now() + delay_,
                                              std::string(buffer, static_cast<std::size_t>(n)));
            } else if (!link.frozen) {
              link.pending[side].append(buffer, static_cast<std::size_t>(n));
            }
            std::lock_guard lock{mutex_};
            ++traffic_[side].reads;
            traffic_[side].bytes += static_cast<std::size_t>(n);
          } else if (n == 0) {
            link.read_closed[side] = true;
          } else if (errno != EAGAIN && errno != EINTR) {
            broken = true;
          }
        }
        if ((revents & POLLOUT) && !broken) {
          auto& out = link.pending[1 - side];
          const ssize_t n = ::send(link.fd[side], out.data(), out.size(), MSG_NOSIGNAL);
          if (n > 0) {
            out.erase(0, static_cast<std::size_t>(n));
          } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            broken = true;
          }
        }
      }
      if (!link.frozen) {
        // An end that finished sending has its finish passed on once its bytes are through.
        for (int side = 0; side < 2; ++side) {
          if (link.read_closed[side] && link.pending[side].empty() && link.delayed[side].empty() &&
              !link.write_shut[1 - side]) {
            ::shutdown(link.fd[1 - side], SHUT_WR);
            link.write_shut[1 - side] = true;
          }
        }
      }
      if (broken ||
          (link.read_closed[0] && link.read_closed[1] && link.pending[0].empty() &&
           link.pending[1].empty() && link.delayed[0].empty() && link.delayed[1].empty())) {
        link.close_both();
      }
    }
    std::erase_if(links, [](const Link& link) { return link.fd[0] < 0; });
  }
  for (auto& link : links) link.close_both();
}

}  // namespace brivex::test
