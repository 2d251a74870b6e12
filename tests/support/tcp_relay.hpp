// A TCP relay on 127.0.0.1 for tests: it listens on a free port, forwards every connection it
// accepts to a target port on 127.0.0.1, and on command does to the links it carries what a
// network can: slows them, holds a server's answers back, lets them go silent, closes them,
// or slips foreign bytes into what a server sends. Stopped by the destructor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brivex::test {

class TcpRelay {
 public:
  explicit TcpRelay(std::uint16_t target_port);
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;
  ~TcpRelay();

  [[nodiscard]] std::uint16_t port() const { return port_; }

  // Closes both sides of every link open now, at once, as a broken network does when both
  // ends learn of it. Connections accepted later are relayed as usual.
  void cut();
  // Stops forwarding on every link open now, both ways, without closing anything: what
  // either end sends from now on is read and dropped, as on a path that went dead.
  // Connections accepted later are relayed as usual.
  void freeze();

  // Holds back what the targets send on every link open now and on those accepted until
  // release(), keeping it, while the clients' bytes still go through: a server that has not
  // answered yet (or, from a connection's start, one that never sends its banner).
  // release() sends it on.
  void hold_replies();
  void release();

  // From now on every byte, both ways and on every link, goes on `delay` after it came: a
  // long path. Zero forwards at once again.
  void delay(std::chrono::milliseconds delay);

  // Puts `bytes` into what the targets send on every link open now, after what they sent so
  // far, as a faulty path or a meddler would.
  void inject_replies(std::string bytes);

  // Connections accepted so far.
  [[nodiscard]] std::size_t accepted() const;

  // What one side of the links has sent so far, frozen links included: how many reads took
  // it in (a burst written at once usually arrives in one) and how many bytes.
  struct Traffic {
    std::size_t reads = 0;
    std::size_t bytes = 0;
  };
  [[nodiscard]] Traffic from_clients() const;
  [[nodiscard]] Traffic from_targets() const;

 private:
  struct Link;
  void run();
  // Runs `command` on the relay's thread and waits until it has.
  void on_relay_thread(std::function<void(std::vector<Link>&)> command);
  void wake() const;

  int listener_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t target_port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::vector<std::function<void(std::vector<Link>&)>> commands_;
  std::size_t commands_run_ = 0;
  std::size_t commands_queued_ = 0;
  std::size_t accepted_ = 0;
  bool hold_new_ = false;               // on the relay's thread only
  std::chrono::milliseconds delay_{0};  // on the relay's thread only
  Traffic traffic_[2];                  // by side: clients, targets
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace brivex::test
