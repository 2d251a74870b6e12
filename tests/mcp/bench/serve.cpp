// The local MCP server on its own, for the throughput benchmark (run.sh next to this file).
// Not a test; run it by hand:
//   mcp_bench_server <data folder> <port>
// Writes <data folder>/profiles.toml (three profiles, two open to the assistant), serves
// /mcp on 127.0.0.1:<port> with the token kept in <data folder>/mcp-token, prints that
// token on one line of standard output, and serves until SIGTERM, SIGINT or the end of
// standard input.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "mcp/server.hpp"
#include "ssh/session_manager.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brivex;

constexpr std::string_view kProfiles =
    "[[profile]]\n"
    "name = \"web\"\n"
    "host = \"web.example.com\"\n"
    "port = 22\n"
    "user = \"root\"\n"
    "services = [\"nginx.service\"]\n"
    "mcp_enabled = true\n"
    "mcp_user = \"bot\"\n"
    "allow_elevated = false\n"
    "\n"
    "[[profile]]\n"
    "name = \"db\"\n"
    "host = \"10.0.0.5\"\n"
    "port = 2222\n"
    "user = \"admin\"\n"
    "services = [\n"
    "    \"postgresql.service\",\n"
    "    \"ssh\",\n"
    "]\n"
    "mcp_enabled = true\n"
    "allow_elevated = true\n"
    "\n"
    "[[profile]]\n"
    "name = \"backup\"\n"
    "host = \"backup.example.com\"\n"
    "port = 22\n"
    "user = \"root\"\n"
    "services = []\n"
    "mcp_enabled = false\n"
    "allow_elevated = false\n";

template <class T>
T run(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(runtime::context(), std::move(task), boost::asio::use_future).get();
}

// Blocks until SIGTERM or SIGINT arrives or standard input reaches its end.
void wait_for_end(int signal_fd) {
  pollfd fds[2] = {{signal_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) continue;
    if ((fds[0].revents & POLLIN) != 0) return;
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[256];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <data folder> <port>\n", argv[0]);
    return 2;
  }
  const fs::path data = argv[1];
  const std::string_view port_text = argv[2];
  std::uint16_t port = 0;
  if (std::from_chars(port_text.data(), port_text.data() + port_text.size(), port).ec !=
      std::errc{}) {
    std::fprintf(stderr, "not a port: %s\n", argv[2]);
    return 2;
  }

  // Blocked before the runtime's workers exist, so that they inherit the mask and the
  // signals reach only the signalfd.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  sigdelset(&ending, SIGPIPE);
  const int signal_fd = ::signalfd(-1, &ending, SFD_CLOEXEC);
  if (signal_fd < 0) {
    std::perror("signalfd");
    return 1;
  }

  if (auto made = create_private_dirs(data); !made) {
    std::fprintf(stderr, "%s\n", made.error().message().c_str());
    return 1;
  }
  {
    std::ofstream out{data / "profiles.toml", std::ios::binary | std::ios::trunc};
    out << kProfiles;
    if (!out.flush()) {
      std::fprintf(stderr, "cannot write %s\n", (data / "profiles.toml").c_str());
      return 1;
    }
  }
  if (auto made = create_private_dirs(data / "audit"); !made) {
    std::fprintf(stderr, "%s\n", made.error().message().c_str());
    return 1;
  }

  auto context = std::make_shared<mcp::ToolContext>();
  context->profiles_path = data / "profiles.toml";
  context->known_hosts_path = data / "known_hosts";
  context->audit_path = data / "audit";
  context->sessions = std::make_shared<ssh::SessionManager>(ssh::ConnectSettings{});
  // Stands in for the page: takes every event, as the app's subscriber does.
  auto delivered = std::make_shared<std::atomic<std::uint64_t>>(0);
  {
    context->events.subscribe([delivered](mcp::McpEvent) {
      delivered->fetch_add(1, std::memory_order_relaxed);
      return true;
    });
  }

  mcp::McpServer server{data / "mcp-token", context};
  if (auto started = run(server.start(port)); !started) {
    std::fprintf(stderr, "%s\n", started.error().message().c_str());
    return 1;
  }
  auto token = read_file(server.token_path());
  if (!token) {
    std::fprintf(stderr, "cannot read the token: %s\n", token.error().text.c_str());
    return 1;
  }
  std::string line = *token;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
    line.pop_back();
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);

  wait_for_end(signal_fd);
  run(server.stop());
  std::fprintf(stderr, "mcp_bench_server: %llu events delivered\n",
               static_cast<unsigned long long>(delivered->load()));
  return 0;
}
