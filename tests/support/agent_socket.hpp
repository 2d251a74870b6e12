// The tests' own SSH agents on Unix sockets: the wire helpers they share and a server that
// hands each client in turn to the agent it plays. Header only: it speaks through the agent
// codec of the SSH library, which only the tests that connect link.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ssh/agent.hpp"
#include "support/temp_dir.hpp"

namespace brivex::test {

inline sockaddr_un unix_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

inline bool read_exact(int fd, std::string& out, std::size_t n) {
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

inline bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (w <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

// One whole agent frame: the four length bytes and what they announce.
inline bool read_frame(int fd, std::string& frame) {
  std::string header, body;
  if (!read_exact(fd, header, 4)) return false;
  auto length = ssh::agent::decode_frame_length(header);
  if (!length || !read_exact(fd, body, *length)) return false;
  frame = header + body;
  return true;
}

// A listening Unix socket in a temporary folder whose clients one thread serves in turn,
// each with `serve(client)`, until the destructor shuts everything down.
class UnixServer {
 public:
  UnixServer() {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto address = unix_address(socket());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0) {
      throw std::runtime_error("the test agent cannot listen");
    }
  }
  UnixServer(const UnixServer&) = delete;
  UnixServer& operator=(const UnixServer&) = delete;
  virtual ~UnixServer() { stop(); }

  [[nodiscard]] std::filesystem::path socket() const { return dir_ / "agent.sock"; }
  // Clients accepted so far.
  [[nodiscard]] std::size_t accepted() const {
    std::lock_guard lock{mutex_};
    return accepted_;
  }

 protected:
  // Starts the serving thread; called by the concrete server once it is built.
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  // Serves one client until it is done with it (or the socket is shut down under it).
  virtual void serve(int client) = 0;
  // Stops the thread; called by the concrete server's destructor before its members go.
  void stop() {
    {
      std::lock_guard lock{mutex_};
      if (stopping_) return;
      stopping_ = true;
      for (int client : clients_) ::shutdown(client, SHUT_RDWR);
    }
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    for (int client : clients_) ::close(client);
  }

 private:
  void run() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      {
        std::lock_guard lock{mutex_};
        if (stopping_) {
          ::close(client);
          return;
        }
        clients_.push_back(client);
        ++accepted_;
      }
      serve(client);
    }
  }

  TempDir dir_;
  int listener_ = -1;
  mutable std::mutex mutex_;
  std::vector<int> clients_;  // kept open until the end, so a silent agent stays silent
  std::size_t accepted_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// Stands between its clients and a real agent, one client at a time, and passes every
// request on, except that the first request of type `held` is left unanswered until open():
// an agent that accepts the socket and never answers, or one whose user never confirms a
// signature. After hang_up() it closes the client it holds, and every later client at its
// first such request: an agent that ends during a signature. Notes what it holds and when a
// client goes away.
class GateAgent final : public UnixServer {
 public:
  GateAgent(std::filesystem::path upstream, std::uint8_t held)
      : upstream_(std::move(upstream)), held_(held) {
    start();
  }
  ~GateAgent() override {
    open();
    stop();
  }

  void open() {
    std::lock_guard lock{mutex_};
    open_ = true;
  }
  void hang_up() {
    std::lock_guard lock{mutex_};
    hanging_up_ = true;
    // Shut down here, not by the serving thread: an open() that follows cannot let the held
    // request through first.
    if (holding_ >= 0) ::shutdown(holding_, SHUT_RDWR);
  }
  // Requests held so far (answered or not).
  [[nodiscard]] std::size_t held() const {
    std::lock_guard lock{mutex_};
    return held_count_;
  }
  // Clients that have closed their end so far.
  [[nodiscard]] std::size_t gone() const {
    std::lock_guard lock{mutex_};
    return gone_;
  }

 private:
  [[nodiscard]] bool is_open() const {
    std::lock_guard lock{mutex_};
    return open_;
  }

  // Waits until open() or the client's end closes; false for the latter. After hang_up()
  // the client is shut down at once instead.
  bool hold(int client) {
    {
      std::lock_guard lock{mutex_};
      ++held_count_;
      if (hanging_up_) {
        ::shutdown(client, SHUT_RDWR);
        return false;
      }
      holding_ = client;
    }
    bool stayed = true;
    while (!is_open()) {
      pollfd fd{client, POLLIN, 0};
      if (::poll(&fd, 1, 20) > 0) {
        char byte;
        if (::recv(client, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
          stayed = false;
          break;
        }
      }
    }
    std::lock_guard lock{mutex_};
    holding_ = -1;
    return stayed && !hanging_up_;
  }

  void serve(int client) override {
    const int agent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto address = unix_address(upstream_);
    bool holding = true;
    if (::connect(agent, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      std::string request, answer;
      while (read_frame(client, request)) {
        if (holding && static_cast<std::uint8_t>(request[4]) == held_) {
          holding = false;
          if (!hold(client)) break;
        }
        if (!write_all(agent, request) || !read_frame(agent, answer) ||
            !write_all(client, answer)) {
          break;
        }
      }
    }
    ::close(agent);
    std::lock_guard lock{mutex_};
    ++gone_;
  }

  std::filesystem::path upstream_;
  std::uint8_t held_;
  mutable std::mutex mutex_;
  bool open_ = false;
  bool hanging_up_ = false;
  int holding_ = -1;  // the client whose request is held
  std::size_t held_count_ = 0;
  std::size_t gone_ = 0;
};

}  // namespace brivex::test
