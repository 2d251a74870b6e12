// The command line that reaches `sh` through any login shell, read back by the real shells:
// bash, dash, busybox's ash, tcsh, csh and fish.
#include "ssh/remote_shell.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/peers.hpp"
#include "support/sshd.hpp"

namespace brivex::ssh {
namespace {

// What `shell` does with `line`, as a server's login shell does with an exec request.
std::string through(std::vector<std::string> shell, const std::string& line) {
  shell.push_back("-c");
  shell.push_back(line);
  return test::run_program(shell);
}

TEST(LoginShellWord, EveryShellGivesTheTextBack) {
  const std::vector<std::string> texts{
      "",
      "plain",
      "it's",
      "a\\b \\\\ \\n",
      "!! !$ !x history!",
      "$HOME `id` \"q\" * ~ {a,b} [x] ; & | < > # %",
      "café — ünïcode ✓\t",
  };
  for (const auto& shell : test::login_shells()) {
    for (const auto& text : texts) {
      EXPECT_EQ(through(shell, "exec printf '%s|' " + login_shell_word(text)), text + "|")
          << shell.front() << ": " << text;
    }
  }
}

// The script `sh` runs is the one given, its lines, its $0 and its empty argument list.
TEST(ShCommand, EveryShellHandsShTheScriptIntact) {
  const std::vector<std::string> scripts{
      "printf '%s|' \"$0\" \"$#\" 'one line'",
      "cd -- '/' || exit 1\nprintf '%s|' \"$(pwd)\" \"$#\"",
      "printf 'a\\\\b!\\n'\n\ncat <<'EOF'\nit's $HOME\nEOF\n",
  };
  for (const auto& script : scripts) {
    const std::string expected = test::run_program({"sh", "-c", script});
    ASSERT_FALSE(expected.empty());
    for (const auto& shell : test::login_shells()) {
      EXPECT_EQ(through(shell, "exec " + sh_command(script)), expected)
          << shell.front() << ": " << script;
    }
  }
}

}  // namespace
}  // namespace brivex::ssh
