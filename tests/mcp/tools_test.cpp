// The tool bodies against a real sshd and agent: run_command's checks, approval and batch,
// get_metrics on the server's /proc, service_status with a stub systemctl, and the
// assistant's refusal of a host key the user never trusted.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mcp/approvals.hpp"
#include "mcp/assistant_connection.hpp"
#include "mcp/read_tools.hpp"
#include "mcp/run_command.hpp"
#include "profiles/store.hpp"
#include "ssh/session_manager.hpp"
#include "support/run_task.hpp"
#include "support/ssh_site.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

namespace brivex::mcp {
namespace {

using test::run;

TEST(RunCommandSummary, FirstLineCutAtEightyCharactersWithTheCountOfTheOthers) {
  // expected is compared byte for byte, so the ellipsis and the " (+N)" suffix have to match
  // exactly.
  struct Case {
    std::vector<std::string> commands;
    std::string expected;
  };
  // The limit counts characters, not bytes: "é" takes two bytes, yet it and 79 of the 85 e's make
  // up the 80 that are kept. The ellipsis shows only when text was dropped, so exactly 80 y's stay
  // bare. A trailing line break drops nothing, while a second line does, and the "\r" before it
  // goes too.
  const std::vector<Case> cases{
      {{"uptime"}, "uptime"},
      {{"uptime", "df -h"}, "uptime (+1)"},
      {{"echo a\r\necho b"}, "echo a…"},
      {{"echo a\n"}, "echo a"},
      {{std::string(100, 'x')}, std::string(80, 'x') + "…"},
      {{std::string(80, 'y')}, std::string(80, 'y')},
      {{"é" + std::string(85, 'e')}, "é" + std::string(79, 'e') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_command_summary(c.commands), c.expected);
  // The summary must not repeat the value assigned to API_TOKEN; npos means it was not found.
  EXPECT_EQ(run_command_summary({"API_TOKEN=abc123 deploy"}).find("abc123"), std::string::npos);
}

TEST(RunCommandRendering, ResultJsonAndTranscriptKeepTheirOrder) {
  // The members are filled by position: command, standard output, standard error, exit code, then
  // three flags.
  const RanCommand quiet{"true", "", "", 0, false, false, false};
  // The text itself is compared rather than parsed JSON, so the key order and the two-space
  // indentation are part of what is checked.
  EXPECT_EQ(results_json({quiet}),
            "[\n  {\n    \"command\": \"true\",\n    \"exit_code\": 0,\n    \"stdout\": \"\",\n"
            "    \"stderr\": \"\",\n    \"truncated\": false,\n    \"timed_out\": false\n  }\n]");
  // Empty output adds no blank line between the command and its exit code.
  EXPECT_EQ(transcript_entry(quiet), "$ true\n[exit 0]\n");
  // A command without an exit code is written as "none", and standard output comes before standard
  // error.
  EXPECT_EQ(transcript_entry({"sleep 9", "a\n", "b\n", std::nullopt, false, true, false}),
            "$ sleep 9\na\nb\n[exit none]\n");
  // ñ is two bytes in UTF-8, so two characters here are three bytes; a cut at two bytes would
  // split the letter.
  EXPECT_EQ(first_chars("añb", 2), "añ");
  EXPECT_EQ(first_chars("ab", 5), "ab");
}

TEST(ServiceStatus, UnitNamesAndTheLine) {
  EXPECT_TRUE(valid_unit_name("nginx.service"));
  EXPECT_TRUE(valid_unit_name("getty@tty1.service"));
  // 128 characters is the longest name accepted; the 129 in the list below is one too many.
  EXPECT_TRUE(valid_unit_name(std::string(128, 'a')));
  for (const std::string& bad : {std::string{}, std::string(129, 'a'), std::string{"a b"},
                                 std::string{"a/b"}, std::string{"a'b"}}) {
    EXPECT_FALSE(valid_unit_name(bad)) << bad;
  }
  // The name goes between single quotes, which is why a name holding a quote has to be refused.
  // The semicolon lets journalctl run even when is-active exits with a failure, as it does for a
  // stopped unit.
  EXPECT_EQ(service_status_line("nginx.service"),
            "systemctl is-active -- 'nginx.service'; journalctl -u 'nginx.service' -n 20 "
            "--no-pager");
}

// The assistant's snapshot holds the numbers the panel shows, written the same way: the
// panel's sample without its type and with its members in key order.
TEST(MetricsJson, ThePanelsSampleInKeyOrderWithCpuNullAndUsedMemoryNeverBelowZero) {
  telemetry::TelemetrySample sample;
  sample.mem_total_kb = 100;
  // More memory available than the total would give 100 - 150, a negative amount; the JSON has to
  // show 0 used.
  sample.mem_available_kb = 150;
  sample.disk_total_kb = 9;
  sample.disk_used_kb = 4;
  // 0.15F must come out as 0.15, not with the extra digits that appear when a float is widened to
  // double and printed in full.
  sample.load = {0.15F, 1.0F, 2.5F};
  sample.uptime_secs = 77;
  EXPECT_EQ(metrics_json(sample).dump(),
            "{\"cpuPercent\":null,\"diskTotalKb\":9,\"diskUsedKb\":4,\"load\":[0.15,1.0,2.5],"
            "\"memTotalKb\":100,\"memUsedKb\":0,\"services\":[],\"uptimeSecs\":77}");

  // Very small, very large and rounded floats, where two ways of writing a number are most likely
  // to differ.
  const std::array<std::array<float, 3>, 3> loads{{
      {0.1F, 0.07F, 1e-7F},
      {12.34F, 3.4e38F, 0.333333F},
      {0.0F, 99.99F, 7.77F},
  }};
  sample.services = {{"ssh", "active"}, {"cron", "unknown"}};
  for (const auto& load : loads) {
    sample.load = load;
    auto panel = telemetry::to_json(telemetry::make_sample_event(sample, std::nullopt));
    panel.erase("type");
    const auto snapshot = metrics_json(sample);
    SCOPED_TRACE(panel.dump());
    // The loop below walks the panel's keys only, so the size check is what catches an extra key
    // in the snapshot.
    EXPECT_EQ(snapshot.size(), panel.size());
    // The dumped text is compared because equal numbers could still be spelled differently.
    for (const auto& [key, value] : panel.items()) EXPECT_EQ(snapshot[key].dump(), value.dump());
  }
}

// A server whose sessions find a stub systemctl and journalctl first on their PATH, an agent
// holding an authorised key, and the bridge's context with one profile open to the assistant.
class Tools : public ::testing::Test {
 protected:
  static constexpr const char* kName = "servidor";

  // Only the path of known_hosts is set here; the server's key is not recorded until a test calls
  // trust().
  void SetUp() override {
    context->sessions = std::make_shared<ssh::SessionManager>(test::agent_settings(agent));
    context->profiles_path = dir / "profiles.toml";
    context->known_hosts_path = dir / "known_hosts";
    context->audit_path = dir / "audit";
    // The audit object keeps a folder of its own, so it is set along with the context's path.
    context->audit->folder = context->audit_path;
    profile.name = kName;
    profile.host = "127.0.0.1";
    profile.port = server.port();
    profile.user = test::SshServer::user();
    profile.mcp_enabled = true;
    ASSERT_TRUE(profiles::write_profiles_file(context->profiles_path, {profile}));
  }
  // Runs before the members are destroyed, so the session is removed while sshd and the agent
  // still exist.
  void TearDown() override { context->sessions->remove(kName, true); }

  void trust() {
    test::trust_server_key(server, profile.host, profile.port, context->known_hosts_path);
  }

  // Static because it runs while the server member is being initialised, before the fixture is
  // complete; it relies on dir alone.
  static test::SshServer::Options options(const test::TempDir& dir) {
    const auto stub = dir / "stub";
    std::filesystem::create_directories(stub);
    // In "systemctl is-active -- 'nginx.service'" the third argument is the unit, hence $3. The
    // exit code 3 makes the status query a failing command.
    test::write_text(stub / "systemctl", "#!/bin/sh\necho \"inactive $3\"\nexit 3\n");
    // Writing to standard error lets a test tell this output from that of systemctl.
    test::write_text(stub / "journalctl", "#!/bin/sh\necho \"journal $*\" >&2\n");
    // The stubs are started by name through PATH, so they need the execute permission.
    for (const char* tool : {"systemctl", "journalctl"}) {
      std::filesystem::permissions(stub / tool, std::filesystem::perms::owner_all);
    }
    // The stub folder comes first and hides the real tools, while the system folders keep commands
    // such as touch available.
    return {.host_key_type = "ed25519",
            .extra_config = {"SetEnv PATH=" + stub.string() + ":/usr/bin:/bin"}};
  }

  // The order of these members matters: the server's options need dir, and the key needs both
  // server and agent. Destruction runs the other way, so dir goes after the processes that use it.
  test::TempDir dir;
  test::SshServer server{options(dir)};
  test::SshAgent agent;
  std::filesystem::path key = test::add_agent_key(server, agent);
  profiles::Profile profile;
  std::shared_ptr<ToolContext> context = std::make_shared<ToolContext>();
};

TEST_F(Tools, AnUntrustedHostKeyIsRefusedWithoutAskingAnyone) {
  auto result =
      run(run_command(context, RunArgs{kName, {"true"}, {}, {}, {}}, CancelToken::make()));
  EXPECT_EQ(result, (ToolResult{std::string{kHostKeyNotConfirmed}, true}));
  // The refusal must not record the key either, or the next call would find it trusted.
  EXPECT_FALSE(std::filesystem::exists(context->known_hosts_path));
  EXPECT_EQ(context->sessions->get(kName, true), nullptr);
}

TEST_F(Tools, ABatchStopsAtTheFirstFailingCommand) {
  ASSERT_NO_FATAL_FAILURE(trust());
  context->events.subscribe([](McpEvent) { return true; });  // the page, which approves nothing
  context->approvals.set_auto_approve(true);
  // The second command prints before it fails, so its output has to be kept; the third must leave
  // no entry at all.
  auto result = run(run_command(
      context, RunArgs{kName, {"echo one", "echo two; exit 1", "echo three"}, {}, {}, {}},
      CancelToken::make()));
  // A command that exits with 1 is still a completed tool call, so the result is not an error.
  ASSERT_FALSE(result.is_error) << result.text;
  auto parsed = nlohmann::json::parse(result.text);
  ASSERT_EQ(parsed.size(), 2U);
  EXPECT_EQ(parsed[0]["stdout"], "one\n");
  EXPECT_EQ(parsed[1]["exit_code"], 1);
  EXPECT_EQ(parsed[1]["stdout"], "two\n");
  // The audit line holds both exit codes.
  std::string lines;
  // The name of the audit file is not assumed: whatever the folder holds is read, and the first
  // line is parsed as JSON.
  for (const auto& entry : std::filesystem::directory_iterator(context->audit_path)) {
    lines += test::read_text(entry.path());
  }
  auto line = nlohmann::json::parse(lines.substr(0, lines.find('\n')));
  EXPECT_EQ(line["exit_codes"], nlohmann::json::parse("[0,1]"));
  EXPECT_EQ(line["outcome"], "approved");
}

TEST_F(Tools, RefusedArgumentsAndElevationEndTheCallBeforeTheServerIsReached) {
  struct Case {
    RunArgs args;
    std::string text;
  };
  // The arguments are server, commands, elevation, cwd and timeout. An empty cwd differs from an
  // absent one, and 0 and 601 lie just outside the timeout's range. One blank command refuses the
  // whole list. The explicit length 3 keeps the NUL inside the string. "SERVIDOR" shows that the
  // profile's name is matched with its case.
  const std::vector<Case> cases{
      {{kName, std::vector<std::string>(11, "true"), {}, {}, {}},
       "commands must contain 1 to 10 entries"},
      {{kName, {"   "}, {}, {}, {}}, "commands must not be empty"},
      {{kName, {std::string{"a\0b", 3}, " "}, {}, {}, {}}, "commands must not be empty"},
      {{kName, {"true"}, {}, std::string{}, {}}, "cwd must not be empty"},
      {{kName, {"true"}, {}, {}, 601U}, "timeout_secs must be between 1 and 600"},
      {{kName, {"true"}, {}, {}, 0U}, "timeout_secs must be between 1 and 600"},
      {{kName, {"true"}, true, {}, {}}, "elevated commands are not allowed on this server"},
      {{"SERVIDOR", {"true"}, {}, {}, {}}, "server not available to Claude"},
  };
  // trust() was not called, so a call that got as far as connecting would answer with the host key
  // refusal instead of these texts.
  for (const auto& c : cases) {
    EXPECT_EQ(run(run_command(context, c.args, CancelToken::make())), (ToolResult{c.text, true}));
  }
}

// An audit folder that is a link is no place to record a batch: nothing runs, and nothing is
// written where the link points.
TEST_F(Tools, ABatchWhoseAuditFolderIsALinkRunsNothing) {
  ASSERT_NO_FATAL_FAILURE(trust());
  context->events.subscribe([](McpEvent) { return true; });
  context->approvals.set_auto_approve(true);
  const auto elsewhere = dir / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  // The link takes the place of the audit folder before anything is recorded, so the batch meets
  // it on its first write.
  std::filesystem::create_symlink(elsewhere, context->audit_path);
  // sshd runs on this machine, so a command that did run would leave this file where the test can
  // see it.
  const auto ran = dir / "ran";
  auto result = run(run_command(
      context, RunArgs{kName, {"touch '" + ran.string() + "'"}, {}, {}, {}}, CancelToken::make()));
  EXPECT_EQ(result, (ToolResult{"audit log unavailable", true}));
  EXPECT_FALSE(std::filesystem::exists(ran));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST_F(Tools, RejectionCarriesTheUsersReason) {
  ASSERT_NO_FATAL_FAILURE(trust());
  // The handler is kept by the context's own events, so a shared_ptr captured here would form a
  // cycle and the context would never be freed.
  context->events.subscribe([context = std::weak_ptr<ToolContext>(context)](McpEvent event) {
    if (auto* asked = std::get_if<ApprovalRequestedEvent>(&event)) {
      // The spaces around the reason are there to be trimmed: the result below ends in "not now".
      if (auto c = context.lock()) answer(c->approvals, asked->id, false, std::string{" not now "});
    }
    return true;
  });
  auto result =
      run(run_command(context, RunArgs{kName, {"touch x"}, {}, {}, {}}, CancelToken::make()));
  EXPECT_EQ(result, (ToolResult{"rejected by the user: not now", true}));
}

TEST_F(Tools, GetMetricsReadsTheServersProc) {
  ASSERT_NO_FATAL_FAILURE(trust());
  auto result = run(get_metrics(context, ServerArgs{kName}, CancelToken::make()));
  ASSERT_FALSE(result.is_error) << result.text;
  auto parsed = nlohmann::json::parse(result.text);
  EXPECT_TRUE(parsed["cpuPercent"].is_null());
  EXPECT_GT(parsed["memTotalKb"].get<std::uint64_t>(), 0U);
  EXPECT_GT(parsed["uptimeSecs"].get<std::uint64_t>(), 0U);
  EXPECT_EQ(parsed["load"].size(), 3U);

  // A token fired before the call starts must end it with the cancellation text, even though the
  // server is trusted and reachable.
  auto fired = CancelToken::make();
  fired->fire();
  EXPECT_EQ(run(get_metrics(context, ServerArgs{kName}, fired)),
            (ToolResult{std::string{kRequestCancelled}, true}));
}

TEST_F(Tools, ServiceStatusShowsStandardOutputThenStandardError) {
  ASSERT_NO_FATAL_FAILURE(trust());
  EXPECT_EQ(run(service_status(context, ServiceArgs{kName, "a b"}, CancelToken::make())),
            (ToolResult{"invalid unit name", true}));
  // This check has to come before the valid call below, which connects. The key is trusted, so the
  // missing session is due to the name alone.
  EXPECT_EQ(context->sessions->get(kName, true), nullptr) << "nothing is sent for a bad unit";
  // The stub's exit code 3 does not make the result an error: an inactive unit is an answer.
  EXPECT_EQ(
      run(service_status(context, ServiceArgs{kName, "nginx.service"}, CancelToken::make())),
      (ToolResult{"inactive nginx.service\njournal -u nginx.service -n 20 --no-pager\n", false}));
}

}  // namespace
}  // namespace brivex::mcp
