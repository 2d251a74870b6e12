// The profile commands on a real data folder, and the disconnect of a profile against a real
// sshd and ssh-agent: what is written, what is refused (leaving the file as it was), and
// which connections, terminals and assistant events each command ends or sends.
#include "commands/profile_commands.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <future>
#include <regex>

#include "commands/connection_commands.hpp"
#include "core/runtime.hpp"
#include "mcp/approvals.hpp"
#include "profiles/store.hpp"
#include "support/profile_check.hpp"
#include "support/run_task.hpp"
#include "support/ssh_site.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"
#include "support/toml_check.hpp"
#include "support/waits.hpp"

namespace brivex::commands {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using profiles::Profile;
using test::make_profile;
using test::run;

using test::eventually;
constexpr auto kWait = test::kAlwaysComes;

std::string connection_event(const std::string& profile) {
  return mcp::to_json(mcp::ConnectionEvent{profile, false}).dump();
}

// A data folder of our own, the shared state the commands take, and the assistant bridge's
// page subscriber recording every event it is sent.
class ProfileCommandTest : public ::testing::Test {
 protected:
  ProfileCommandTest() {
    std::filesystem::create_directories(folder);
    sessions.value = std::make_shared<ssh::SessionManager>(ssh::ConnectSettings{});
    telemetry.value = std::make_shared<telemetry::TelemetryManager>();
    context->profiles_path = profiles_file();
    context->known_hosts_path = known_hosts();
    context->audit_path = folder / "audit";
    context->sessions = sessions.value;
    mcp.value = std::make_shared<mcp::McpServer>(folder / "mcp-token", context);
    context->events.subscribe([this](mcp::McpEvent event) {
      std::lock_guard events_lock{events_mutex};
      events.push_back(mcp::to_json(event).dump());
      if (on_event) on_event(events.back());
      return true;
    });
  }

  std::filesystem::path profiles_file() const { return folder / "profiles.toml"; }
  std::filesystem::path known_hosts() const { return folder / "known_hosts"; }
  std::string file() const { return test::read_text(profiles_file()); }
  void store(const std::string& text) const { test::write_text(profiles_file(), text); }
  void store(const std::vector<Profile>& list) const { store(profiles::render_profiles(list)); }

  Result<Json> list() { return run(list_profiles({})); }
  Result<Json> save(Profile profile, std::optional<std::string> original = std::nullopt) {
    return run(save_profile({}, std::move(profile), std::move(original), sessions, mcp));
  }
  Result<Json> remove(std::string name) {
    return run(delete_profile({}, std::move(name), Arrival{++arrival}, sessions, telemetry, mcp));
  }
  Result<Json> disconnect(std::string name) {
    return run(
        commands::disconnect({}, std::move(name), Arrival{++arrival}, sessions, telemetry, mcp));
  }

  std::vector<std::string> sent() {
    std::lock_guard lock{events_mutex};
    return events;
  }
  // The `connection` events only, in the order they came.
  std::vector<std::string> connection_events() {
    std::vector<std::string> picked;
    for (auto& event : sent()) {
      if (event.starts_with(R"({"type":"connection")")) picked.push_back(event);
    }
    return picked;
  }

  // An approval request of the assistant for `profile`, waiting for the user.
  using ApprovalOutcome = Expected<mcp::ApprovalResult, mcp::ApprovalError>;
  std::future<ApprovalOutcome> ask_approval(const std::string& profile) {
    mcp::ApprovalRequest request;
    request.profile = profile;
    request.user = "ana";
    request.commands = {"uptime"};
    const auto asked = sent().size();
    auto outcome = asio::co_spawn(
        runtime::context(),
        mcp::request_approval({context, &context->approvals}, {context, &context->events}, request,
                              nullptr, nullptr),
        asio::use_future);
    EXPECT_TRUE(eventually([&] {
      auto now = sent();
      return now.size() > asked && now.back().starts_with(R"({"type":"approvalRequested")");
    }));
    return outcome;
  }
  // How the request ended; none while it still waits after `limit`.
  static std::optional<mcp::ApprovalDecision::Kind> decision(std::future<ApprovalOutcome>& outcome,
                                                             std::chrono::milliseconds limit) {
    if (outcome.wait_for(limit) != std::future_status::ready) return std::nullopt;
    auto result = outcome.get();
    EXPECT_TRUE(result);
    return result ? std::optional{result->decision.kind} : std::nullopt;
  }
  void forget_events() {
    std::lock_guard lock{events_mutex};
    events.clear();
  }

  test::PrivateHome private_home;
  std::filesystem::path home = private_home.home;
  std::filesystem::path folder = home / ".config" / "brivex";
  State<ssh::SessionManager> sessions;
  State<telemetry::TelemetryManager> telemetry;
  std::shared_ptr<mcp::ToolContext> context = std::make_shared<mcp::ToolContext>();
  State<mcp::McpServer> mcp;
  std::uint64_t arrival = 0;

  std::mutex events_mutex;
  std::vector<std::string> events;
  // Runs as each event arrives, with events_mutex held.
  std::function<void(const std::string&)> on_event;
};

// Hand-written, so that any rewrite of the file shows.
const std::string kStored =
    "# my servers\n"
    "[[profile]]\nname = \"web\"\nhost = \"web.example\"\nport = 22\nuser = \"ana\"\n\n"
    "[[profile]]\n  name   = \"db\"\nhost = \"db.example\"\nport = 5432\nuser = \"ana\"\n"
    "services = [\"postgresql\"]\n";

Profile fresh() { return make_profile("nuevo", "nuevo.example", 22, "ana"); }

TEST_F(ProfileCommandTest, ListAnswersTheFileInOrderAndAnEmptyListWithoutOne) {
  auto empty = list();
  ASSERT_TRUE(empty) << empty.error().debug();
  EXPECT_EQ(empty->dump(), "[]");

  store(kStored);
  auto stored = list();
  ASSERT_TRUE(stored) << stored.error().debug();
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0]["name"], "web");
  EXPECT_EQ((*stored)[1]["name"], "db");
  EXPECT_EQ((*stored)[1]["services"].dump(), R"(["postgresql"])");
}

TEST_F(ProfileCommandTest, ACorruptFileFailsEveryCommandAndStaysAsItWas) {
  store("[[profile]]\nname = \"web\"\nhost = \n");
  const std::string before = file();
  auto listed = list();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), ErrorKind::ProfilesCorrupt);
  auto saved = save(fresh());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ErrorKind::ProfilesCorrupt);
  auto deleted = remove("web");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind(), ErrorKind::ProfilesCorrupt);
  EXPECT_EQ(file(), before);
}

TEST_F(ProfileCommandTest, EachRefusedProfileNamesItsFirstFaultAndLeavesTheFileAlone) {
  auto with = [](auto change) {
    Profile p = fresh();
    change(p);
    return p;
  };
  auto services = [&](std::vector<std::string> list) {
    return with([&](Profile& p) { p.services = list; });
  };
  auto assistant = [&](std::string user) { return with([&](Profile& p) { p.mcp_user = user; }); };
  struct Case {
    const char* what;
    Profile profile;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"blank name", with([](Profile& p) { p.name = " \t "; }), "El nombre no puede estar vacío"},
      {"name before host", with([](Profile& p) { p.name = p.host = ""; }),
       "El nombre no puede estar vacío"},
      {"blank host", with([](Profile& p) { p.host = "\u00a0"; }), "El host no puede estar vacío"},
      {"blank user", with([](Profile& p) { p.user = "\u3000"; }),
       "El usuario no puede estar vacío"},
      {"port 0", with([](Profile& p) { p.port = 0; }), "El puerto debe estar entre 1 y 65535"},
      {"port before services", with([](Profile& p) {
         p.port = 0;
         p.services = {"a b"};
       }),
       "El puerto debe estar entre 1 y 65535"},
      {"same name, other case", with([](Profile& p) { p.name = " Web "; }),
       "Ya existe un perfil llamado \"Web\""},
      {"same name, Unicode case", with([](Profile& p) { p.name = "ÉCOLE"; }),
       "Ya existe un perfil llamado \"ÉCOLE\""},
      {"21 services", services(std::vector<std::string>(21, "x")), "Máximo 20 servicios"},
      {"empty service", services({"nginx", ""}), "Nombre de servicio no válido: "},
      {"129 bytes", services({std::string(129, 's')}),
       "Nombre de servicio no válido: " + std::string(129, 's')},
      {"space", services({"my unit"}), "Nombre de servicio no válido: my unit"},
      {"slash", services({"a/b"}), "Nombre de servicio no válido: a/b"},
      {"repeat before the bad one", services({"a", "a", "b!"}), "Servicio repetido: a"},
      {"bad one before the repeat", services({"b!", "a", "a"}), "Nombre de servicio no válido: b!"},
      {"capital letter", assistant("  Claude "), "Usuario para Claude no válido: Claude"},
      {"33 bytes", assistant(std::string(33, 'c')),
       "Usuario para Claude no válido: " + std::string(33, 'c')},
      {"leading digit", assistant("1ops"), "Usuario para Claude no válido: 1ops"},
      {"leading hyphen", assistant("-ops"), "Usuario para Claude no válido: -ops"},
  };
  store(kStored + "\n[[profile]]\nname = \"école\"\nhost = \"h\"\nport = 1\nuser = \"u\"\n");
  const std::string before = file();
  for (const auto& c : cases) {
    auto saved = save(c.profile);
    ASSERT_FALSE(saved) << c.what;
    EXPECT_EQ(saved.error().kind(), ErrorKind::InvalidProfile) << c.what;
    EXPECT_EQ(saved.error().message(), "Perfil no válido: " + c.text) << c.what;
    // The same profile as an edit of another stored one is refused the same way.
    auto edited = save(c.profile, "db");
    ASSERT_FALSE(edited) << c.what;
    EXPECT_EQ(edited.error().message(), "Perfil no válido: " + c.text) << c.what;
    EXPECT_EQ(file(), before) << c.what;
  }
  auto unknown = save(fresh(), "nuevo");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ErrorKind::ProfileNotFound);
  EXPECT_EQ(unknown.error().message(), "No existe el perfil \"nuevo\"");
  EXPECT_EQ(file(), before);
  EXPECT_TRUE(sent().empty());
}

TEST_F(ProfileCommandTest, ASavedProfileIsStoredTrimmedInItsPlace) {
  store(kStored);
  // The limits themselves pass; services are kept as received.
  Profile added = make_profile("  nuevo ", " nuevo.example ", 2222, " ana\t",
                               std::vector<std::string>(19, "x"), false, " claude_ops ", true);
  for (std::size_t i = 0; i < added.services.size(); ++i) added.services[i] += std::to_string(i);
  added.services.push_back("X0");  // differs from x0 only in case
  auto answer = save(added);
  ASSERT_TRUE(answer) << answer.error().debug();
  const Profile expected = make_profile("nuevo", "nuevo.example", 2222, "ana", added.services,
                                        false, "claude_ops", true);
  auto stored = profiles::parse_profiles(profiles_file());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 3u);
  EXPECT_EQ(stored->back(), expected);
  EXPECT_EQ(answer->dump(), list()->dump());
  test::expect_document_holds(test::read_with_tomllib(profiles_file()), *stored);

  // Renaming web to WEB is no clash with itself; the edit keeps its place, and an
  // assistant user of spaces only is not stored at all.
  auto renamed = save(make_profile("WEB", "web.example", 22, "ana", {}, true, "   "), "web");
  ASSERT_TRUE(renamed) << renamed.error().debug();
  ASSERT_EQ(renamed->size(), 3u);
  EXPECT_EQ((*renamed)[0]["name"], "WEB");
  EXPECT_TRUE((*renamed)[0]["mcp_user"].is_null());
  EXPECT_EQ((*renamed)[1]["name"], "db");
  EXPECT_EQ(file().find("mcp_user", 0), file().rfind("mcp_user"));  // nuevo's line only
  EXPECT_EQ(renamed->dump(), list()->dump());

  // A 32-byte assistant user is accepted.
  auto longest =
      save(make_profile("db", "db.example", 5432, "ana", {}, false, std::string(32, 'z')), "db");
  ASSERT_TRUE(longest) << longest.error().debug();
  EXPECT_EQ((*longest)[1]["mcp_user"], std::string(32, 'z'));
}

TEST_F(ProfileCommandTest, TwoStoredProfilesOfOneNameAreEditedAndDeletedFirstFirst) {
  store({make_profile("dup", "one", 1, "u"), make_profile("dup", "two", 2, "u")});
  auto edited = save(make_profile("dup", "uno", 1, "u"), "dup");
  // The second "dup" is one of the others: the edit clashes with it.
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().message(), "Perfil no válido: Ya existe un perfil llamado \"dup\"");
  auto renamed = save(make_profile("first", "uno", 1, "u"), "dup");
  ASSERT_TRUE(renamed) << renamed.error().debug();
  EXPECT_EQ((*renamed)[0]["host"], "uno");
  EXPECT_EQ((*renamed)[1]["host"], "two");

  store({make_profile("dup", "one", 1, "u"), make_profile("dup", "two", 2, "u")});
  auto deleted = remove("dup");
  ASSERT_TRUE(deleted) << deleted.error().debug();
  ASSERT_EQ(deleted->size(), 1u);
  EXPECT_EQ((*deleted)[0]["host"], "two");
  auto last = remove("dup");
  ASSERT_TRUE(last) << last.error().debug();
  EXPECT_EQ(last->dump(), "[]");
  EXPECT_EQ(file(), "profile = []\n");
}

TEST_F(ProfileCommandTest, DeletingANameNotStoredStillWithdrawsItButWritesNothing) {
  store(kStored);
  auto deleted = remove("Web");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind(), ErrorKind::ProfileNotFound);
  EXPECT_EQ(file(), kStored);
  EXPECT_EQ(sent(), std::vector{connection_event("Web")});
}

TEST_F(ProfileCommandTest, OnlyAChangeOfTheAssistantsAccessWithdrawsIt) {
  const Profile open =
      make_profile("web", "Web.Example", 22, "ana", {"nginx"}, true, std::nullopt, true);
  const Profile own_user = make_profile("web", "web.example", 22, "ana", {}, true, "ops", false);
  const Profile closed = make_profile("web", "web.example", 22, "ana");
  auto from = [](Profile p, auto change) {
    change(p);
    return p;
  };
  struct Case {
    const char* what;
    Profile before;
    Profile after;
    bool withdrawn;
  };
  const std::vector<Case> cases = {
      {"services", open,
       from(open,
            [](Profile& p) {
              p.services = {"nginx", "redis"};
            }),
       false},
      {"host case", open, from(open, [](Profile& p) { p.host = "WEB.example"; }), false},
      {"host", open, from(open, [](Profile& p) { p.host = "web2.example"; }), true},
      {"port", open, from(open, [](Profile& p) { p.port = 2222; }), true},
      {"name", open, from(open, [](Profile& p) { p.name = "web2"; }), true},
      {"assistant off", open, from(open, [](Profile& p) { p.mcp_enabled = false; }), true},
      {"elevation off", open, from(open, [](Profile& p) { p.allow_elevated = false; }), true},
      {"user without own", open, from(open, [](Profile& p) { p.user = "bob"; }), true},
      {"own user equal to user", open, from(open, [](Profile& p) { p.mcp_user = " ana "; }), false},
      {"own user set", open, from(open, [](Profile& p) { p.mcp_user = "ops"; }), true},
      {"user beside own", own_user, from(own_user, [](Profile& p) { p.user = "bob"; }), false},
      {"own user changed", own_user, from(own_user, [](Profile& p) { p.mcp_user = "ops2"; }), true},
      {"own user cleared", own_user, from(own_user, [](Profile& p) { p.mcp_user = "  "; }), true},
      {"assistant on", closed, from(closed, [](Profile& p) { p.mcp_enabled = true; }), false},
      {"elevation on", closed, from(closed, [](Profile& p) { p.allow_elevated = true; }), false},
  };
  using Decision = mcp::ApprovalDecision::Kind;
  for (const auto& c : cases) {
    store({make_profile("db", "db.example", 22, "ana"), c.before});
    forget_events();
    auto approval = ask_approval("web");
    auto saved = save(c.after, "web");
    ASSERT_TRUE(saved) << c.what << ": " << saved.error().debug();
    // Under the name the assistant knew, also when no assistant connection existed.
    EXPECT_EQ(connection_events(),
              c.withdrawn ? std::vector{connection_event("web")} : std::vector<std::string>{})
        << c.what;
    if (c.withdrawn) {
      EXPECT_EQ(decision(approval, kWait), Decision::Cancelled) << c.what;
    } else {
      EXPECT_EQ(decision(approval, 300ms), std::nullopt) << c.what << ": still waits";
      context->approvals.withdraw("web");
      EXPECT_EQ(decision(approval, kWait), Decision::Cancelled);
    }
  }
  // A new profile withdraws nothing.
  forget_events();
  ASSERT_TRUE(save(fresh()));
  EXPECT_TRUE(sent().empty());
}

TEST_F(ProfileCommandTest, OverlappingSavesAndDeletesAllSurvive) {
  constexpr int kEach = 12;
  std::vector<Profile> stored;
  for (int i = 0; i < kEach; ++i) {
    stored.push_back(make_profile("old" + std::to_string(i), "h", 22, "u"));
  }
  store(stored);
  std::vector<std::future<Result<Json>>> calls;
  for (int i = 0; i < kEach; ++i) {
    calls.push_back(
        asio::co_spawn(runtime::context(),
                       save_profile({}, make_profile("new" + std::to_string(i), "h", 22, "u"),
                                    std::nullopt, sessions, mcp),
                       asio::use_future));
    calls.push_back(asio::co_spawn(
        runtime::context(),
        delete_profile({}, "old" + std::to_string(i), Arrival{++arrival}, sessions, telemetry, mcp),
        asio::use_future));
  }
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(kWait), std::future_status::ready);
    auto answer = call.get();
    EXPECT_TRUE(answer) << answer.error().debug();
  }
  auto final_list = profiles::parse_profiles(profiles_file());
  ASSERT_TRUE(final_list) << final_list.error().debug();
  std::vector<std::string> names;
  for (const auto& p : *final_list) names.push_back(p.name);
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected;
  for (int i = 0; i < kEach; ++i) expected.push_back("new" + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_FALSE(std::filesystem::exists(folder / "profiles.toml.tmp"));
}

// What one terminal tells its page, in the page's form.
class TerminalEvents {
 public:
  ssh::TerminalSink sink() {
    return [state = state_](ssh::TerminalEvent event) {
      std::lock_guard lock{state->mutex};
      state->events.push_back(terminal_event_json(event));
      state->changed.notify_all();
    };
  }
  [[nodiscard]] std::optional<Json> wait_exit(std::chrono::milliseconds limit = kWait) {
    std::unique_lock lock{state_->mutex};
    std::optional<Json> exit;
    state_->changed.wait_for(lock, limit, [&] {
      for (const auto& event : state_->events) {
        if (event.value("type", "") == "exit") exit = event;
      }
      return exit.has_value();
    });
    return exit;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Json> events;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

const Json kFinished =
    Json::parse(R"({"type":"exit","kind":"finished","reason":"La sesión terminó"})");

// The same, with a real server that the profiles "web" and "Web" reach, its host key trusted, and
// an agent holding the key it accepts.
class DisconnectTest : public ProfileCommandTest {
 protected:
  DisconnectTest() {
    (void)test::add_agent_key(server, agent);
    sessions.value = std::make_shared<ssh::SessionManager>(test::agent_settings(agent));
    context->sessions = sessions.value;
    store({profile("web"), profile("other")});
    auto words = test::read_text(server.host_public_key());
    words = words.substr(0, words.find(' ', words.find(' ') + 1));
    test::write_text(known_hosts(),
                     "[127.0.0.1]:" + std::to_string(server.port()) + " " + words + "\n");
  }
  ~DisconnectTest() override {
    disconnect_profile(*sessions, "web");
    disconnect_profile(*sessions, "Web");
  }

  Profile profile(const std::string& name) const {
    return make_profile(name, "127.0.0.1", server.port(), test::SshServer::user(), {}, true);
  }

  // Opens the connection and answers its share.
  std::shared_ptr<ssh::SshConnection> connect(const std::string& name, bool assistant) {
    auto outcome = run(sessions->ssh_connect(profile(name), known_hosts(), assistant));
    EXPECT_TRUE(std::holds_alternative<ssh::Connected>(outcome))
        << (std::holds_alternative<AppError>(outcome) ? std::get<AppError>(outcome).debug()
                                                      : "host key refused");
    return sessions->get(name, assistant);
  }

  std::optional<std::uint32_t> open_terminal(const std::string& name, TerminalEvents& into) {
    auto id = run(sessions->open_terminal(name, 80, 24, into.sink()));
    EXPECT_TRUE(id) << id.error().debug();
    return id ? std::optional{*id} : std::nullopt;
  }

  std::size_t goodbyes() const {
    const std::string log = server.log();
    const std::regex goodbye{R"(Received disconnect from 127\.0\.0\.1 port \d+:11:)"};
    return static_cast<std::size_t>(
        std::distance(std::sregex_iterator(log.begin(), log.end(), goodbye), {}));
  }

  // Which of the profile's connections are still in the map as each connection event arrives.
  void note_connections_at_events(const std::string& name) {
    on_event = [this, name](const std::string& event) {
      if (!event.starts_with(R"({"type":"connection")")) return;
      for (bool assistant : {false, true}) {
        if (sessions->find_connection(name, assistant).kind != ssh::ConnectionLookup::Kind::Absent)
          stored_at_event.push_back(assistant ? "assistant" : "user");
      }
    };
  }

  test::SshServer server;
  test::SshAgent agent;
  std::vector<std::string> stored_at_event;
};

TEST_F(DisconnectTest, EndsTheTerminalsTelemetryAndBothConnectionsOfThatProfileOnly) {
  auto user = connect("web", false);
  auto assistant = connect("web", true);
  auto other = connect("Web", false);
  ASSERT_TRUE(user && assistant && other);
  TerminalEvents one, two, elsewhere;
  auto first = open_terminal("web", one);
  auto second = open_terminal("web", two);
  auto third = open_terminal("Web", elsewhere);
  ASSERT_TRUE(first && second && third);

  auto signal = telemetry::StopSignal::make();
  ASSERT_TRUE(telemetry->begin("web", ++arrival, signal));
  auto sampling = asio::co_spawn(
      runtime::context(),
      telemetry::sampling_task(
          "web", {}, signal, [](Json) { return true; }, sessions.value, telemetry.value),
      asio::use_future);
  auto approval = ask_approval("web");
  auto other_approval = ask_approval("Web");
  note_connections_at_events("web");
  forget_events();

  auto answer = disconnect("web");
  ASSERT_TRUE(answer) << answer.error().debug();
  EXPECT_TRUE(answer->is_null());
  EXPECT_FALSE(telemetry->running("web"));
  EXPECT_EQ(sampling.wait_for(kWait), std::future_status::ready);
  for (auto* terminal : {&one, &two}) {
    auto exit = terminal->wait_exit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->dump(), kFinished.dump());
  }
  EXPECT_EQ(decision(approval, kWait), mcp::ApprovalDecision::Kind::Cancelled);
  // The event came after both connections had left the map.
  EXPECT_EQ(connection_events(), std::vector{connection_event("web")});
  EXPECT_TRUE(stored_at_event.empty()) << stored_at_event.front();
  EXPECT_TRUE(eventually([&] { return !user->live() && !assistant->live(); }));
  EXPECT_TRUE(eventually([&] { return goodbyes() == 2; })) << server.log();

  // "Web" differs only in case: its connection and terminal go on.
  EXPECT_TRUE(other->live());
  EXPECT_EQ(sessions->get("Web", false), other);
  ssh::TerminalCommand input;
  input.bytes = "true\r";
  EXPECT_TRUE(run(sessions->send_to_terminal(*third, input)));
  EXPECT_FALSE(elsewhere.wait_exit(200ms));
  EXPECT_EQ(decision(other_approval, 100ms), std::nullopt);
  context->approvals.withdraw("Web");

  // A second disconnect finds nothing and still tells the assistant tab.
  auto again = disconnect("web");
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_TRUE(again->is_null());
  EXPECT_EQ(connection_events(), (std::vector{connection_event("web"), connection_event("web")}));
}

TEST_F(DisconnectTest, DeletingAProfileEndsBothItsConnectionsBeforeTheFileChanges) {
  auto user = connect("web", false);
  auto assistant = connect("web", true);
  ASSERT_TRUE(user && assistant);
  note_connections_at_events("web");
  auto answer = remove("web");
  ASSERT_TRUE(answer) << answer.error().debug();
  ASSERT_EQ(answer->size(), 1u);
  EXPECT_EQ((*answer)[0]["name"], "other");
  EXPECT_EQ(answer->dump(), list()->dump());
  EXPECT_EQ(sent(), std::vector{connection_event("web")});
  EXPECT_TRUE(stored_at_event.empty()) << stored_at_event.front();
  EXPECT_TRUE(eventually([&] { return !user->live() && !assistant->live(); }));
  EXPECT_TRUE(eventually([&] { return goodbyes() == 2; })) << server.log();

  // A name no longer stored: whatever runs under it still ends, then the refusal.
  auto ghost = connect("web", true);
  ASSERT_TRUE(ghost);
  const std::string before = file();
  auto missing = remove("web");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::ProfileNotFound);
  EXPECT_EQ(file(), before);
  EXPECT_TRUE(eventually([&] { return !ghost->live(); }));
}

TEST_F(DisconnectTest, AnAccessChangeClosesOnlyTheAssistantsConnection) {
  auto user = connect("web", false);
  auto assistant = connect("web", true);
  ASSERT_TRUE(user && assistant);

  // Services only: nothing is closed.
  Profile same = profile("web");
  same.services = {"sshd"};
  ASSERT_TRUE(save(same, "web"));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(sessions->get("web", true), assistant);

  auto approval = ask_approval("web");
  note_connections_at_events("web");
  Profile off = same;
  off.mcp_enabled = false;
  auto saved = save(off, "web");
  ASSERT_TRUE(saved) << saved.error().debug();
  EXPECT_EQ(connection_events(), std::vector{connection_event("web")});
  EXPECT_EQ(decision(approval, kWait), mcp::ApprovalDecision::Kind::Cancelled);
  // When the event came, the assistant's connection was gone and the user's still there.
  EXPECT_EQ(stored_at_event, std::vector<std::string>{"user"});
  EXPECT_TRUE(eventually([&] { return !assistant->live(); }));
  EXPECT_TRUE(user->live());
  EXPECT_EQ(sessions->get("web", false), user);
}

}  // namespace
}  // namespace brivex::commands
