// An interactive shell on a session channel: the commands it takes from the page, what it
// tells the page (as typed events: their form on the page is the commands' business), the
// bounded queue the commands wait in, and the two tasks that serve it.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/async_queue.hpp"
#include "ssh/connection.hpp"
#include "ssh/output_batch.hpp"

namespace brivex::ssh {

// Commands waiting for a terminal's writer; senders wait while it is full.
inline constexpr std::size_t kTerminalQueueRoom = 256;
// Output leaves at 64 KiB or at the next 16 ms tick, whichever comes first.
inline constexpr BatchTiming kTerminalBatch{65536, std::chrono::milliseconds(16),
                                            std::chrono::milliseconds(5)};
// How much output the page may have unparsed before the terminal stops reading the channel.
inline constexpr std::size_t kTerminalBehindLimit = std::size_t{2} * 1024 * 1024;

struct TerminalCommand {
  enum class Kind { Input, Resize, Close };
  Kind kind = Kind::Input;
  std::string bytes;
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
};

// The shell's output, standard output and standard error in arrival order.
struct TerminalOutput {
  std::string bytes;
};
// The terminal's single last message: lost when the connection went away under a running
// shell that nobody asked to end, finished otherwise.
struct TerminalExit {
  bool lost = false;
};
using TerminalEvent = std::variant<TerminalOutput, TerminalExit>;

// Where a terminal's messages go. Output is handed on from the connection's session thread,
// the exit from the terminal's task after the last output; never two at once.
using TerminalSink = std::function<void(TerminalEvent)>;

// A bounded queue of commands with many senders and one receiver: the last sender gone ends
// the stream once what is queued has been taken; the receiver's discard ends it at once and
// makes every send fail.
class TerminalQueue {
  struct State {
    explicit State(std::size_t room) : queue(room) {}
    AsyncQueue<TerminalCommand> queue;
    std::atomic<std::size_t> senders{0};
  };

 public:
  explicit TerminalQueue(std::size_t room = kTerminalQueueRoom)
      : state_(std::make_shared<State>(room)) {}

  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { ++state_->senders; }
    Sender(const Sender& other) : Sender(other.state_) {}
    Sender& operator=(const Sender&) = delete;
    ~Sender() {
      if (--state_->senders == 0) state_->queue.close();
    }

    // Waits for room; false when the receiver has discarded the queue or the wait was
    // cancelled.
    [[nodiscard]] boost::asio::awaitable<bool> send(TerminalCommand command) {
      auto state = state_;
      co_return co_await state->queue.send(std::move(command));
    }
    // False when there is no room or the queue has ended.
    [[nodiscard]] bool try_send(TerminalCommand command) {
      return state_->queue.push(std::move(command));
    }

   private:
    std::shared_ptr<State> state_;
  };

  [[nodiscard]] Sender sender() const { return Sender{state_}; }

  // The next command; none once the stream has ended (or the wait was cancelled).
  [[nodiscard]] boost::asio::awaitable<std::optional<TerminalCommand>> receive() {
    auto state = state_;
    co_return co_await state->queue.receive();
  }
  // Receiver side: drops what is queued; later sends fail.
  void discard() { state_->queue.discard(); }

 private:
  std::shared_ptr<State> state_;
};

class SessionManager;

// Waits for the end of the terminal's channel (its output goes to `sink` from the session
// thread meanwhile), then stops the writer, removes the terminal's entry (and, when the
// connection was lost under it, the connection's, if it is still this one) and sends the
// exit. Starts the writer, which takes the queue's commands to the channel; closing `stop`
// cuts short a write the server's window holds back.
[[nodiscard]] boost::asio::awaitable<void> terminal_task(
    std::string name, std::uint32_t id, std::shared_ptr<SshChannel> channel,
    std::shared_ptr<TerminalQueue> queue, std::shared_ptr<std::atomic<bool>> closed,
    std::shared_ptr<AsyncQueue<bool>> stop, TerminalSink sink,
    std::shared_ptr<SessionManager> sessions, std::shared_ptr<SshConnection> connection);

}  // namespace brivex::ssh
