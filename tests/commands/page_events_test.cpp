// The program's side of the page events' examples (tests/contract/page_events.json): every
// example is built from the program's own event types and must come out as exactly that
// message, and every kind of event the program sends has an example. The page's side reads
// the same file (ui/src/lib/contract.test.ts).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <variant>

#include "commands/connection_commands.hpp"
#include "mcp/events.hpp"
#include "telemetry/probe.hpp"

namespace brivex::commands {
namespace {

using OrderedJson = nlohmann::ordered_json;

OrderedJson examples() {
  std::ifstream file{std::string{BRIVEX_CONTRACT_DIR} + "/page_events.json"};
  EXPECT_TRUE(file) << "the examples file is missing";
  return OrderedJson::parse(file);
}

mcp::CallEvent call(std::uint64_t id, std::string at, std::string tool,
                    std::optional<std::string> profile, std::string summary,
                    mcp::AuditOutcome outcome, std::uint64_t duration_ms,
                    std::optional<std::string> detail, std::optional<std::uint64_t> approval) {
  return {id,
          std::move(at),
          std::move(tool),
          std::move(profile),
          std::move(summary),
          outcome,
          duration_ms,
          std::move(detail),
          approval};
}

// Each example's name on its channel, and how the program makes that message.
using Made = std::map<std::string, std::function<OrderedJson()>>;

const std::map<std::string, Made>& made() {
  static const std::map<std::string, Made> channels = {
      {"mcp",
       {
           {"approvalRequested",
            [] {
              return mcp::to_json(mcp::ApprovalRequestedEvent{7,
                                                              "web",
                                                              "deploy",
                                                              "/srv/app",
                                                              {"systemctl status nginx", "df -h"},
                                                              false,
                                                              120,
                                                              false});
            }},
           {"approvalRequestedAutomatically",
            [] {
              return mcp::to_json(mcp::ApprovalRequestedEvent{
                  8, "db", "root", std::nullopt, {"uptime"}, true, 30, true});
            }},
           {"approvalClosed",
            [] {
              return mcp::to_json(
                  mcp::ApprovalClosedEvent{7, mcp::ApprovalClosedEvent::Decision::Approved});
            }},
           {"output",
            [] {
              return mcp::to_json(mcp::OutputEvent{7, 1, "Filesystem  Size  Used\n", false});
            }},
           {"outputOnStandardError",
            [] {
              return mcp::to_json(mcp::OutputEvent{7, 1, "df: /mnt: Permission denied\n", true});
            }},
           {"call",
            [] {
              return mcp::to_json(call(12, "2026-12-16T12:00:00Z", "run_command", "web",
                                       "systemctl status nginx (+1)", mcp::AuditOutcome::Approved,
                                       840, "$ systemctl status nginx\nactive\n[exit 0]\n", 7));
            }},
           {"callWithoutProfile",
            [] {
              return mcp::to_json(call(13, "2026-12-16T12:00:05Z", "list_servers", std::nullopt,
                                       "2 servers", mcp::AuditOutcome::Ok, 3, std::nullopt,
                                       std::nullopt));
            }},
           {"connection",
            [] {
              return mcp::to_json(mcp::ConnectionEvent{"web", true});
            }},
           {"server",
            [] {
              return mcp::to_json(mcp::ServerEvent{true, 47615, std::nullopt});
            }},
           {"serverStopped",
            [] {
              return mcp::to_json(
                  mcp::ServerEvent{false, 47615, std::string{"El puerto 47615 está ocupado"}});
            }},
       }},
      {"terminal",
       {
           {"output",
            [] {
              return OrderedJson(terminal_event_json(ssh::TerminalOutput{"ls -l\r\n✔ listo\r\n"}));
            }},
           {"exit", [] { return OrderedJson(terminal_event_json(ssh::TerminalExit{false})); }},
           {"exitLost", [] { return OrderedJson(terminal_event_json(ssh::TerminalExit{true})); }},
       }},
      {"telemetry",
       {
           {"sample",
            [] {
              telemetry::SampleEvent sample;
              sample.cpu_percent = 12.5F;
              sample.mem_used_kb = 1048576;
              sample.mem_total_kb = 4194304;
              sample.disk_used_kb = 10485760;
              sample.disk_total_kb = 52428800;
              sample.load = {0.5F, 0.25F, 0.125F};
              sample.uptime_secs = 93784;
              sample.services = {{"nginx", "active"}, {"cron", "failed"}};
              return telemetry::to_json(sample);
            }},
           {"firstSample",
            [] {
              telemetry::SampleEvent sample;
              sample.mem_used_kb = 524288;
              sample.mem_total_kb = 2097152;
              sample.uptime_secs = 59;
              return telemetry::to_json(sample);
            }},
           {"unavailable",
            [] {
              return telemetry::to_json(telemetry::UnavailableEvent{"El servidor no expone /proc"});
            }},
           {"stopped",
            [] { return telemetry::to_json(telemetry::StoppedEvent{"Conexión perdida"}); }},
       }},
  };
  return channels;
}

TEST(PageEventsTest, EveryExampleIsWhatTheProgramWritesAndEveryEventHasOne) {
  const auto file = examples();
  for (const auto& [channel, events] : made()) {
    ASSERT_TRUE(file.contains(channel)) << channel;
    const auto& written = file.at(channel);
    for (const auto& [name, make] : events) {
      ASSERT_TRUE(written.contains(name)) << channel << "." << name << " has no example";
      // Compared as values in order: the members' order is pinned, a number's spelling not.
      EXPECT_EQ(make(), written.at(name))
          << channel << "." << name << ": the program writes " << make().dump()
          << "\nthe example is " << written.at(name).dump();
    }
    for (const auto& [name, example] : written.items()) {
      EXPECT_TRUE(events.contains(name)) << channel << "." << name << " is made by nobody here";
    }
  }
  // Every kind of message has an example: each type a channel's events can carry.
  std::set<std::string> mcp_types;
  for (const auto& [name, example] : file.at("mcp").items()) mcp_types.insert(example["type"]);
  EXPECT_EQ(mcp_types.size(), std::variant_size_v<mcp::McpEvent>);
  std::set<std::string> telemetry_types;
  for (const auto& [name, example] : file.at("telemetry").items()) {
    telemetry_types.insert(example["type"]);
  }
  EXPECT_EQ(telemetry_types.size(), std::variant_size_v<telemetry::TelemetryEvent>);
}

}  // namespace
}  // namespace brivex::commands
