#include "ssh/terminal.hpp"

#include "core/runtime.hpp"
#include "ssh/session_manager.hpp"

namespace brivex::ssh {

namespace asio = boost::asio;

namespace {

// Takes the terminal's commands and writes them to the channel, until a Close, the end of
// the queue, a write the session can no longer take, or the terminal's end (`aborted`).
asio::awaitable<void> terminal_writer_task(std::shared_ptr<SshChannel> channel,
                                           std::shared_ptr<TerminalQueue> queue,
                                           std::shared_ptr<std::atomic<bool>> closed,
                                           std::shared_ptr<std::atomic<bool>> aborted) {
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
      if (!co_await channel->write(std::move(command->bytes))) {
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
                                    std::shared_ptr<std::atomic<bool>> closed, TerminalSink sink,
                                    std::shared_ptr<SessionManager> sessions,
                                    std::shared_ptr<SshConnection> connection) {
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  runtime::spawn(terminal_writer_task(channel, queue, closed, aborted));

  // The output goes to the sink from the session thread; what comes here is the rest.
  bool ended = false;
  bool lost = false;
  for (bool open = true; open;) {
    const auto event = co_await channel->next_event();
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
  queue->discard();
  sessions->drop_terminal(id);
  if (lost) sessions->remove_if_same(ConnectionKey{std::move(name), false}, connection);
  sink(TerminalExit{lost});
}

}  // namespace brivex::ssh
