// How fast a terminal carries output and how soon a keystroke comes back, measured on a
// loopback sshd, with OpenSSH's own client as the yardstick. Not a test; run it by hand:
//   cmake --build --preset default --target ssh_terminal_bench
//   build/default/tests/ssh_terminal_bench [--mib 256] [--runs 5] [--keystrokes 1000]
//
// (a) Throughput: a terminal runs `cat` of a text file of --mib MiB; the rate is the file's
//     bytes over the time from the command to the marker printed after it, as the page's
//     sink receives them. Against `ssh -T … cat FILE > /dev/null` (an exec channel, no pty)
//     with the cost of `ssh -T … true` (connection, login, shell start-up) taken off, and,
//     for a like-for-like pty, `ssh -tt`. Medians of --runs.
// (b) Latency: `stty raw -echo; cat` in a pty shell; one byte at a time, 0-40 ms apart, from
//     handing it to the terminal to its echo reaching the sink; p50/p99 over --keystrokes.
//     The same through `ssh -tt` in a local raw pty for reference.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "commands/connection_commands.hpp"
#include "core/runtime.hpp"
#include "ssh/session_manager.hpp"
#include "support/ssh_site.hpp"
#include "support/sshd.hpp"

extern char** environ;

namespace {

using namespace brivex;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

template <class T>
T run(asio::awaitable<T> task) {
  return asio::co_spawn(runtime::context(), std::move(task), asio::use_future).get();
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1));
  return values[rank];
}

// The page's side of a terminal: takes each message in the page's form (as the terminal
// command hands it to the page's channel), counts what arrives, keeps the last bytes to find
// a marker in, and notes when each message came.
class Sink {
 public:
  ssh::TerminalSink sink() {
    return [state = state_](ssh::TerminalEvent typed) {
      const auto event = commands::terminal_event_json(typed);
      if (event.value("type", "") != "output") return;
      const auto data = event.value("data", "");
      std::string bytes(data.size(), '\0');
      std::size_t length = 0;
      sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), data.data(),
                        data.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
      bytes.resize(length);
      const auto now = Clock::now();
      std::lock_guard lock{state->mutex};
      state->total += length;
      state->tail += bytes;
      if (state->tail.size() > 4096) state->tail.erase(0, state->tail.size() - 4096);
      state->last_arrival = now;
      state->changed.notify_all();
    };
  }

  // Waits for `marker` among the last bytes; the time the message holding it arrived.
  Clock::time_point wait_for(const std::string& marker, std::chrono::seconds limit = 120s) {
    std::unique_lock lock{state_->mutex};
    if (!state_->changed.wait_for(lock, limit,
                                  [&] { return state_->tail.find(marker) != std::string::npos; })) {
      throw std::runtime_error("no \"" + marker + "\" in the terminal's output");
    }
    state_->tail.clear();
    return state_->last_arrival;
  }

  void clear() {
    std::lock_guard lock{state_->mutex};
    state_->tail.clear();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t total = 0;
    std::string tail;
    Clock::time_point last_arrival;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs a program with its output thrown away; its wall time in seconds.
double timed_run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + argv[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto elapsed = seconds(Clock::now() - start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
  return elapsed;
}

// Keystrokes come at no fixed phase of the terminal's 16 ms output tick; sending each one
// right after the last echo arrived (on a tick) would time a full tick every time.
void pause_like_a_typist() {
  static std::mt19937 random{20261216};
  std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
}

// `ssh -tt … 'stty raw -echo; cat'` in a local pty: the time from writing a byte to the
// pty to reading its echo back, for each of `count` bytes.
std::vector<double> openssh_echo_latency(std::vector<std::string> ssh, int count) {
  ssh.push_back("stty raw -echo; printf '\\043%s%s\\043' ra w; cat");
  // Raw from the start: the local pty must not echo anything itself.
  termios raw{};
  ::cfmakeraw(&raw);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, &raw, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty");
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : ssh) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  std::string seen;
  auto read_until = [&](std::string_view wanted, Clock::time_point deadline) {
    for (;;) {
      if (seen.find(wanted) != std::string::npos) {
        seen.clear();
        return true;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{master, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[256];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) return false;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
  };
  if (!read_until("#raw#", Clock::now() + 60s)) throw std::runtime_error("ssh -tt never got raw");
  std::vector<double> latencies;
  for (int i = 0; i < count; ++i) {
    pause_like_a_typist();
    const char c = static_cast<char>('a' + i % 26);
    const auto start = Clock::now();
    (void)!::write(master, &c, 1);
    if (!read_until(std::string_view{&c, 1}, start + 5s)) {
      throw std::runtime_error("ssh -tt lost an echo");
    }
    latencies.push_back(seconds(Clock::now() - start) * 1000.0);
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  return latencies;
}

int bench(int mib, int runs, int keystrokes) {
  if (sodium_init() < 0) return 1;
  test::SshServer server;
  test::SshAgent agent;
  test::TempDir dir;
  const auto key = test::add_agent_key(server, agent);

  const auto file = dir / "payload.txt";
  const auto bytes = static_cast<std::uint64_t>(mib) << 20;
  test::run_program({"sh", "-c",
                     "head -c " + std::to_string(bytes / 4 * 3 + 3) +
                         " /dev/urandom | base64 -w 76 | head -c " + std::to_string(bytes) + " > " +
                         file.string()});

  auto sessions = std::make_shared<ssh::SessionManager>(test::agent_settings(agent));
  profiles::Profile profile;
  profile.name = "bench";
  profile.host = "127.0.0.1";
  profile.port = server.port();
  profile.user = test::SshServer::user();
  const auto known_hosts = dir / "known_hosts";
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto outcome = run(sessions->ssh_connect(profile, known_hosts, false));
    if (auto* refused = std::get_if<ssh::HostKeyOutcome>(&outcome)) {
      (void)ssh::append_known_host(
          known_hosts, *ssh::known_hosts_line(profile.host, profile.port, refused->key));
    } else if (auto* error = std::get_if<AppError>(&outcome)) {
      throw std::runtime_error("connect: " + error->debug());
    }
  }
  auto input = [&](std::uint32_t id, std::string text) {
    ssh::TerminalCommand command;
    command.bytes = std::move(text);
    if (!run(sessions->send_to_terminal(id, std::move(command)))) {
      throw std::runtime_error("terminal input failed");
    }
  };

  // ---- (a) throughput ----
  std::fprintf(stderr, "throughput: the terminal…\n");
  Sink out;
  auto id = run(sessions->open_terminal("bench", 200, 50, out.sink()));
  if (!id) throw std::runtime_error("open_terminal: " + id.error().debug());
  input(*id, "echo ready-$((40+2))\r");
  out.wait_for("ready-42");
  std::vector<double> ours;
  for (int i = 0; i < runs; ++i) {
    out.clear();
    const auto start = Clock::now();
    // "#%END%#" cannot occur in base64 text, nor in the echoed command line.
    input(*id, "cat " + file.string() + "; printf '\\043\\045END\\045\\043\\n'\r");
    const auto arrived = out.wait_for("#%END%#");
    ours.push_back(static_cast<double>(bytes) / seconds(arrived - start) / (1 << 20));
  }
  (void)sessions->close_terminal(*id);

  const std::vector<std::string> ssh_base = {"ssh",
                                             "-p",
                                             std::to_string(server.port()),
                                             "-i",
                                             key.string(),
                                             "-o",
                                             "IdentitiesOnly=yes",
                                             "-o",
                                             "BatchMode=yes",
                                             "-o",
                                             "StrictHostKeyChecking=no",
                                             "-o",
                                             "UserKnownHostsFile=/dev/null",
                                             "-o",
                                             "LogLevel=ERROR"};
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    std::vector<std::string> argv = ssh_base;
    argv.insert(argv.begin() + 1, head.begin(), head.end());
    argv.push_back("127.0.0.1");
    argv.insert(argv.end(), tail.begin(), tail.end());
    return argv;
  };
  std::fprintf(stderr, "throughput: ssh…\n");
  std::vector<double> exec_rate, pty_rate, overhead;
  for (int i = 0; i < runs; ++i) {
    const double setup = timed_run(with({"-T"}, {"true"}));
    const double exec = timed_run(with({"-T"}, {"cat", file.string()}));
    const double pty = timed_run(with({"-tt"}, {"cat", file.string()}));
    overhead.push_back(setup);
    exec_rate.push_back(static_cast<double>(bytes) / std::max(exec - setup, 1e-3) / (1 << 20));
    pty_rate.push_back(static_cast<double>(bytes) / std::max(pty - setup, 1e-3) / (1 << 20));
  }

  // ---- (b) keystroke to echo ----
  std::fprintf(stderr, "latency…\n");
  Sink echo;
  auto raw = run(sessions->open_terminal("bench", 80, 24, echo.sink()));
  if (!raw) throw std::runtime_error("open_terminal: " + raw.error().debug());
  input(*raw, "stty raw -echo; printf '\\043%s%s\\043' ra w; cat\r");
  echo.wait_for("#raw#");
  std::this_thread::sleep_for(200ms);  // the stty has long taken effect by now
  echo.clear();
  std::vector<double> latencies;
  for (int i = 0; i < keystrokes; ++i) {
    pause_like_a_typist();
    const std::string c(1, static_cast<char>('a' + i % 26));
    const auto start = Clock::now();
    input(*raw, c);
    latencies.push_back(seconds(echo.wait_for(c, 5s) - start) * 1000.0);
  }
  (void)sessions->close_terminal(*raw);
  auto reference = openssh_echo_latency(with({"-tt"}, {}), keystrokes);

  std::printf("terminal output, %d MiB of text, median of %d runs\n", mib, runs);
  std::printf("  Brivex terminal (pty, to the sink)    %8.1f MiB/s\n", median(ours));
  std::printf(
      "  ssh -T cat (exec channel, no pty)     %8.1f MiB/s  (login overhead %.2f s "
      "taken off)\n",
      median(exec_rate), median(overhead));
  std::printf("  ssh -tt cat (pty)                     %8.1f MiB/s\n", median(pty_rate));
  std::printf("  ratio Brivex / ssh -T                 %8.2f\n", median(ours) / median(exec_rate));
  std::printf("  ratio Brivex / ssh -tt                %8.2f\n", median(ours) / median(pty_rate));
  std::printf("keystroke to echo, %d keystrokes, stty raw -echo; cat\n", keystrokes);
  std::printf("  Brivex terminal   p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms\n",
              percentile(latencies, 50), percentile(latencies, 99), percentile(latencies, 100));
  std::printf("  ssh -tt           p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms\n",
              percentile(reference, 50), percentile(reference, 99), percentile(reference, 100));
  sessions->remove("bench", false);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int mib = 256, runs = 5, keystrokes = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--mib") mib = value;
    if (flag == "--runs") runs = value;
    if (flag == "--keystrokes") keystrokes = value;
  }
  try {
    return bench(mib, runs, keystrokes);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ssh_terminal_bench: %s\n", e.what());
    return 1;
  }
}
