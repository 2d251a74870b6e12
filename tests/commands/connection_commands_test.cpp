#include "commands/connection_commands.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "core/runtime.hpp"
#include "support/run_task.hpp"
#include "support/ssh_site.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

namespace brivex::commands {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using test::run;

// A terminal's messages in the page's form: the bytes in standard base64 (any bytes, split
// anywhere), the two exits with their texts, keys in this order.
TEST(TerminalEventJson, OutputIsBase64AndTheExitNamesItsKind) {
  struct Case {
    ssh::TerminalEvent event;
    std::string json;
  };
  const Case cases[] = {
      {ssh::TerminalOutput{"hola\r\n"}, R"({"type":"output","data":"aG9sYQ0K"})"},
      {ssh::TerminalOutput{std::string("\xE2\x82", 2)}, R"({"type":"output","data":"4oI="})"},
      {ssh::TerminalOutput{std::string("\0\xFF\x80", 3)}, R"({"type":"output","data":"AP+A"})"},
      {ssh::TerminalExit{false},
       R"({"type":"exit","kind":"finished","reason":"La sesión terminó"})"},
      {ssh::TerminalExit{true}, R"({"type":"exit","kind":"lost","reason":"Conexión perdida"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminal_event_json(c.event).dump(), c.json);
  }
}

// A user with one profile "web" for the test server, an agent holding its authorised key.
class ConnectCommandTest : public ::testing::Test {
 protected:
  ConnectCommandTest() {
    (void)test::add_agent_key(server, agent);
    std::filesystem::create_directories(home / ".config" / "brivex");
    test::write_text(home / ".config" / "brivex" / "profiles.toml",
                     "[[profile]]\nname = \"web\"\nhost = \"127.0.0.1\"\nport = " +
                         std::to_string(server.port()) + "\nuser = \"" + test::SshServer::user() +
                         "\"\n");
    sessions.value = std::make_shared<ssh::SessionManager>(test::agent_settings(agent));
    pending.value = std::make_shared<PendingHostKeys>();
  }

  Result<Json> connect() { return run(commands::connect({}, "web", sessions, pending)); }
  Result<Json> trust(std::string fingerprint) {
    return run(commands::trust_host_key({}, "web", std::move(fingerprint), pending));
  }
  std::filesystem::path known_hosts() const { return home / ".config" / "brivex" / "known_hosts"; }

  test::SshServer server;
  test::SshAgent agent;
  test::PrivateHome private_home;
  std::filesystem::path home = private_home.home;
  State<ssh::SessionManager> sessions;
  State<PendingHostKeys> pending;
};

TEST_F(ConnectCommandTest, AnUnknownKeyIsTrustedOnlyWithItsOwnFingerprint) {
  auto first = connect();
  ASSERT_FALSE(first);
  ASSERT_EQ(first.error().kind(), ErrorKind::HostKeyUnknown) << first.error().debug();
  const std::string fingerprint{*first.error().fingerprint()};
  EXPECT_NE(
      test::run_program({"ssh-keygen", "-lf", server.host_public_key().string()}).find(fingerprint),
      std::string::npos);

  // One character off: refused, and the parked key is still there for the right one.
  std::string wrong = fingerprint;
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  auto mismatch = trust(wrong);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), ErrorKind::HostKeyMismatch);
  EXPECT_FALSE(std::filesystem::exists(known_hosts()));

  ASSERT_TRUE(trust(fingerprint));
  const std::string name = "[127.0.0.1]:" + std::to_string(server.port());
  EXPECT_NE(test::run_program({"ssh-keygen", "-F", name, "-f", known_hosts().string()}).find(name),
            std::string::npos);
  // The key was consumed: a second trust finds nothing parked.
  auto again = trust(fingerprint);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::HostKeyMismatch);

  auto second = connect();
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_TRUE(second->is_null());
  EXPECT_NE(sessions->get("web", false), nullptr);
}

TEST_F(ConnectCommandTest, AChangedKeyCanNeverBeTrusted) {
  // known_hosts names this server with another key.
  auto other = server.make_key("other_host", "ed25519");
  auto words = test::read_text(other.string() + ".pub");
  words = words.substr(0, words.find(' ', words.find(' ') + 1));
  test::write_text(known_hosts(),
                   "[127.0.0.1]:" + std::to_string(server.port()) + " " + words + "\n");
  const std::string before = test::read_text(known_hosts());

  auto refused = connect();
  ASSERT_FALSE(refused);
  ASSERT_EQ(refused.error().kind(), ErrorKind::HostKeyChanged) << refused.error().debug();
  auto trusted = trust(std::string{*refused.error().fingerprint()});
  ASSERT_FALSE(trusted);
  EXPECT_EQ(trusted.error().kind(), ErrorKind::HostKeyMismatch);
  EXPECT_EQ(test::read_text(known_hosts()), before);
}

TEST_F(ConnectCommandTest, AProfileThatDoesNotExistIsNotFound) {
  auto missing = run(commands::connect({}, "Web", sessions, pending));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No existe el perfil \"Web\"");
}

}  // namespace
}  // namespace brivex::commands
