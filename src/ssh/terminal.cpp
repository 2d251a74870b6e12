#include "ssh/terminal.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/runtime.hpp"
#include "ssh/session_manager.hpp"

namespace brivex::ssh {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Takes the terminal's commands and writes them to the channel, until a Close, the end of
// the queue, a write the session can no longer take, or the terminal's end (`aborted`). A
// write the server's full window holds back is cut short by `stop`, which a close and the
// terminal's end both close.
asio::awaitable<void> terminal_writer_task(std::shared_ptr<SshChannel> channel,
                                           std::shared_ptr<TerminalQueue> queue,
                                           std::shared_ptr<std::atomic<bool>> closed,
                                           std::shared_ptr<std::atomic<bool>> aborted,
                                           std::shared_ptr<AsyncQueue<bool>> stop,
                                           std::shared_ptr<AsyncQueue<bool>> given_up) {
  for (;;) {
    auto command = co_await queue->receive();
    if (*aborted) co_return;
    if (!command || command->kind == TerminalCommand::Kind::Close) {
      *closed = true;
      queue->discard();
      (void)co_await channel->send_eof();
      (void)co_await channel->close();
      co_return;
    }
    if (command->kind == TerminalCommand::Kind::Input) {
      auto written = co_await (channel->write(std::move(command->bytes)) || stop->receive());
      if (written.index() == 1) {
        if (*aborted) co_return;
        // Asked to close while the server took no input: the bytes still queued would
        // follow an EOF, so the channel is closed without one, and the terminal ends without
        // waiting for the server's close, which waits for those bytes.
        *closed = true;
        queue->discard();
        (void)co_await channel->close();
        given_up->close();
        co_return;
      }
      if (!std::get<0>(written)) {
        queue->discard();  // the session has ended: no EOF, no close
        co_return;
      }
    } else {
      (void)co_await channel->window_change(command->cols, command->rows);
    }
  }
}

}  // namespace

asio::awaitable<void> terminal_task(std::string name, std::uint32_t id,
                                    std::shared_ptr<SshChannel> channel,
                                    std::shared_ptr<TerminalQueue> queue,
                                    std::shared_ptr<std::atomic<bool>> closed,
                                    std::shared_ptr<AsyncQueue<bool>> stop, TerminalSink sink,
                                    std::shared_ptr<SessionManager> sessions,
                                    std::shared_ptr<SshConnection> connection) {
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  auto given_up = std::make_shared<AsyncQueue<bool>>(1);
  runtime::spawn(terminal_writer_task(channel, queue, closed, aborted, stop, given_up));

  // The output goes to the sink from the session thread; what comes here is the rest.
  bool ended = false;
  bool lost = false;
  for (bool open = true; open;) {
    auto next = co_await (channel->next_event() || given_up->receive());
    if (next.index() == 1) break;
    const auto event = std::get<0>(std::move(next));
    using Kind = ChannelEvent::Kind;
    switch (event.kind) {
      case Kind::Eof:
      case Kind::ExitStatus:
      case Kind::ExitSignal: ended = true; break;
      case Kind::Close: open = false; break;
      case Kind::StreamEnd:
        lost = !ended && !*closed;
        open = false;
        break;
      case Kind::Data:
      case Kind::ExtendedData: break;
    }
  }

  *aborted = true;
  stop->close();
  queue->discard();
  sessions->drop_terminal(id);
  if (lost) sessions->remove_if_same(ConnectionKey{std::move(name), false}, connection);
  sink(TerminalExit{lost});
}

}  // namespace brivex::ssh
