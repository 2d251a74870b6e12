// Every file the program writes, against a writer killed at random moments. A child process
// writes the file in a loop through the program's own code path (the command, or the writer
// the command calls) and is killed with SIGKILL; afterwards the file holds a whole version,
// or for an append whole lines only with every earlier line intact, and it reads back.
//
// The test process itself starts no thread before it forks: each child builds what it needs
// (the shared runtime included) after the fork.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/mcp_commands.hpp"
#include "core/settings.hpp"
#include "mcp/audit.hpp"
#include "mcp/server.hpp"
#include "mcp/token.hpp"
#include "platform/process.hpp"
#include "ssh/known_hosts.hpp"
#include "ssh/public_key.hpp"
#include "ssh/session_manager.hpp"
#include "support/killed_writer.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace brivex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Kills per file; `make soak` asks for more through BRIVEX_TEST_CRASH_KILLS.
constexpr int kDefaultKills = 200;
// An appended file is set back to its first content once it has grown past this.
constexpr std::size_t kAppendedCap = 64 * 1024;

int kills_per_file() {
  if (auto text = platform::test_setting("CRASH_KILLS")) return std::stoi(*text);
  return kDefaultKills;
}

std::string read_or_empty(const fs::path& path) {
  return fs::exists(path) ? test::read_text(path) : std::string{};
}

// The whole lines of an appended file after `before`; false unless the file still begins
// with `before` and holds only whole lines after it. With `cut`, the last line may be cut
// short (it is left out of `lines`), and a record after a cut line starts on a line of its
// own.
bool appended_lines(const std::string& before, const std::string& after,
                    std::vector<std::string>& lines, bool cut = false) {
  if (after.compare(0, before.size(), before) != 0) return false;
  std::string rest = after.substr(before.size());
  if (!before.empty() && before.back() != '\n' && !rest.empty()) {
    if (!cut || rest.front() != '\n') return false;
    rest.erase(0, 1);
  }
  if (!rest.empty() && rest.back() != '\n') {
    if (!cut) return false;
    rest.erase(rest.rfind('\n') == std::string::npos ? 0 : rest.rfind('\n') + 1);
  }
  std::istringstream text{rest};
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return true;
}

// ---- the writers ----------------------------------------------------------------------------

// The round the parent is in when it forks; the child reads it to name what it appends.
int g_round = 0;

constexpr std::uint16_t kPortA = 47001;
constexpr std::uint16_t kPortB = 47002;

// A bridge that is not running, as the program builds it, for the commands.
commands::State<mcp::McpServer> bridge(const fs::path& data) {
  auto context = std::make_shared<mcp::ToolContext>();
  context->profiles_path = data / "profiles.toml";
  context->known_hosts_path = data / "known_hosts";
  context->audit_path = data / "audit";
  context->sessions = std::make_shared<ssh::SessionManager>(ssh::ConnectSettings{});
  return {std::make_shared<mcp::McpServer>(data / "mcp-token", context)};
}

const ssh::PublicKey& host_key() {
  static const ssh::PublicKey key =
      ssh::PublicKey::from_openssh(
          "ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl")
          .value();
  return key;
}

std::string trust_line(const std::string& host) {
  return ssh::known_hosts_line(host, 22, host_key()).value();
}

std::string appended_host(int round, std::size_t index) {
  return "r" + std::to_string(round) + "-" + std::to_string(index) + ".example";
}

// A fixed day, so that every record of a run goes to one file.
const auto kAuditDay = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 9h;

std::shared_ptr<mcp::AuditContext> audit_context(const fs::path& data) {
  auto context = std::make_shared<mcp::AuditContext>();
  context->folder = data / "audit";
  context->clock = [] { return std::chrono::system_clock::time_point{kAuditDay}; };
  return context;
}

// One file the program writes: where it is, its content before the first round, the
// child's loop (it calls `tick` once ready, then after each whole write, and never returns)
// and the check after a kill (empty when sound).
struct Writer {
  const char* what;
  fs::path (*path)(const fs::path& data);
  void (*prepare)(const fs::path& data);
  void (*loop)(const fs::path& data, const std::function<void()>& tick);
  std::string (*check)(const fs::path& data, const std::string& before, const std::string& after);
};

const std::vector<Writer>& writers() {
  static const std::vector<Writer> table = {
      {
          "settings.toml through mcp_set_enabled",
          [](const fs::path& data) { return data / "settings.toml"; },
          [](const fs::path& data) {
            ASSERT_TRUE(write_settings(data / "settings.toml", {false, kPortA}));
          },
          [](const fs::path& data, const std::function<void()>& tick) {
            auto mcp = bridge(data);
            bool second = load_settings(data / "settings.toml").value().port == kPortA;
            tick();
            for (;; second = !second) {
              (void)test::run(commands::mcp_set_enabled({}, false, second ? kPortB : kPortA, mcp));
              tick();
            }
          },
          [](const fs::path& data, const std::string&, const std::string& after) -> std::string {
            const McpSettings a{false, kPortA};
            const McpSettings b{false, kPortB};
            if (after != render_settings(a) && after != render_settings(b)) {
              return "neither version: " + std::to_string(after.size()) + " bytes";
            }
            auto read = load_settings(data / "settings.toml");
            if (!read || (*read != a && *read != b)) return "does not read back";
            return {};
          },
      },
      {
          "mcp-token through mcp_regenerate_token",
          [](const fs::path& data) { return data / "mcp-token"; },
          [](const fs::path& data) { ASSERT_TRUE(mcp::generate_token(data / "mcp-token")); },
          [](const fs::path& data, const std::function<void()>& tick) {
            auto mcp = bridge(data);
            tick();
            for (;;) {
              (void)test::run(commands::mcp_regenerate_token({}, mcp));
              tick();
            }
          },
          [](const fs::path& data, const std::string&, const std::string& after) -> std::string {
            // A new token is random: a whole one, and nothing else, is the new content.
            if (!mcp::is_valid_token(after)) {
              return "not a whole token: " + std::to_string(after.size()) + " bytes";
            }
            auto read = mcp::read_or_create_token(data / "mcp-token");
            if (!read || *read != after) return "does not read back as itself";
            return {};
          },
      },
      {
          "known_hosts through append_known_host",
          [](const fs::path& data) { return data / "known_hosts"; },
          [](const fs::path& data) {
            test::write_text(data / "known_hosts", "# kept\n" + trust_line("base.example"));
          },
          [](const fs::path& data, const std::function<void()>& tick) {
            tick();
            for (std::size_t i = 0;; ++i) {
              (void)ssh::append_known_host(data / "known_hosts",
                                           trust_line(appended_host(g_round, i)));
              tick();
            }
          },
          [](const fs::path&, const std::string& before, const std::string& after) -> std::string {
            std::vector<std::string> lines;
            if (!appended_lines(before, after, lines)) return "earlier lines changed or torn";
            for (std::size_t i = 0; i < lines.size(); ++i) {
              if (lines[i] + "\n" != trust_line(appended_host(g_round, i))) {
                return "line " + std::to_string(i) + " is not the one appended";
              }
            }
            std::vector<std::string> hosts = {"base.example"};
            if (!lines.empty()) hosts.push_back(appended_host(g_round, lines.size() - 1));
            for (const auto& host : hosts) {
              auto verdict = ssh::check_known_hosts(after, ssh::lookup_names(host, 22), host_key());
              if (!verdict || *verdict != ssh::KnownHostsMatch::Accepted) {
                return host + " is not trusted when read back";
              }
            }
            return {};
          },
      },
      {
          "the day's audit file through write_audit_record",
          [](const fs::path& data) { return data / "audit" / "2026-03-01.jsonl"; },
          [](const fs::path& data) { fs::create_directories(data / "audit"); },
          [](const fs::path& data, const std::function<void()>& tick) {
            auto context = audit_context(data);
            tick();
            for (std::size_t i = 0;; ++i) {
              mcp::write_audit_record(mcp::ToolCall::open(context, "list_servers", std::nullopt,
                                                          {{"round", g_round}, {"n", i}}, "lista"),
                                      {"lista", {}, std::nullopt, 0, mcp::AuditOutcome::Ok});
              tick();
            }
          },
          [](const fs::path&, const std::string& before, const std::string& after) -> std::string {
            // Linux stops a write to a file between two pages when a SIGKILL is pending, so
            // the last line may be cut short where it crosses one; every line before it stays
            // whole and the next record starts on its own line.
            std::vector<std::string> lines;
            if (!appended_lines(before, after, lines, true)) return "earlier lines changed";
            for (std::size_t i = 0; i < lines.size(); ++i) {
              const auto record = nlohmann::json::parse(lines[i]);
              if (record["args"] != nlohmann::json{{"round", g_round}, {"n", i}} ||
                  record["outcome"] != "ok") {
                return "line " + std::to_string(i) + " is not the one appended";
              }
            }
            return {};
          },
      },
  };
  return table;
}

// ---- the kills ------------------------------------------------------------------------------

class CrashSafety : public ::testing::TestWithParam<std::size_t> {
 protected:
  test::PrivateHome home;
  fs::path data = home.data_folder();
};

TEST_P(CrashSafety, AKilledWriterLeavesAWholeFileThatReadsBack) {
  const Writer& writer = writers()[GetParam()];
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);
  ASSERT_NO_FATAL_FAILURE(writer.prepare(data));
  const fs::path path = writer.path(data);
  const std::string first = read_or_empty(path);
  const std::regex leftover{".*\\.[0-9]+\\.[0-9a-f]{16}\\.tmp"};

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random{seed};
  // The kills spread over about three writes, measured as the rounds go.
  std::chrono::microseconds one_write = 2ms;
  const int kills = kills_per_file();
  int changes = 0;
  for (int round = 0; round < kills; ++round) {
    g_round = round;
    if (read_or_empty(path).size() > kAppendedCap) test::write_text(path, first);
    const std::string before = read_or_empty(path);

    // Every other round lets one write finish first, so kills land between later writes too.
    const long longest = std::clamp<long>(3 * one_write.count(), 200, 30000);
    const auto kill = test::kill_writer(
        [&](const std::function<void()>& tick) { writer.loop(data, tick); }, round % 2 == 1,
        std::chrono::microseconds{std::uniform_int_distribution<long>{0, longest}(random)});
    ASSERT_TRUE(kill.ready && kill.wrote_once && kill.killed) << "round " << round;
    if (round % 2 == 1) one_write = (one_write * 3 + kill.one_write) / 4;

    const std::string after = read_or_empty(path);
    const std::string fault = writer.check(data, before, after);
    ASSERT_EQ(fault, "") << "round " << round;
    if (after != before) ++changes;
    // A killed rewrite may leave its temporary file beside the target (or beside another file
    // the same command writes: mcp_set_enabled makes the token when there is none).
    for (const auto& entry : fs::directory_iterator(path.parent_path())) {
      if (std::regex_match(entry.path().filename().string(), leftover)) fs::remove(entry.path());
    }
  }
  std::cout << writer.what << ": " << kills << " kills, " << changes << " changed the file\n";
  // The kills must have landed after some complete writes too, or nothing was shown.
  EXPECT_GT(changes, 0);
}

std::string file_name(const ::testing::TestParamInfo<std::size_t>& info) {
  const std::array<const char*, 4> names = {"Settings", "McpToken", "KnownHosts", "Audit"};
  return names.at(info.param);
}

INSTANTIATE_TEST_SUITE_P(EveryFile, CrashSafety, ::testing::Range<std::size_t>(0, 4), file_name);

}  // namespace
}  // namespace brivex
