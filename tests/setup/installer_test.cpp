// The run of a package against stub packages: shell scripts that record how they were
// started and end with a chosen exit code or by a signal.
#include "setup/installer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "setup/dispatcher.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace brivex::setup {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A package that lists the descriptors the shell holds as it starts (in `record`.fds, by a
// child, so that the listing adds none), then writes its own path, its folder's mode and
// each argument, one per line, to `record`; then `ending`.
std::vector<std::uint8_t> stub_package(const fs::path& record, const std::string& ending) {
  const std::string quoted = "'" + record.string() + "'";
  return bytes_of(
      "#!/bin/sh\n"
      "ls -l /proc/$$/fd >" +
      quoted +
      ".fds\n"
      "{\n"
      "  printf 'path %s\\n' \"$0\"\n"
      "  printf 'mode %s\\n' \"$(stat -c %a \"$(dirname \"$0\")\")\"\n"
      "  for a in \"$@\"; do printf 'arg %s\\n' \"$a\"; done\n"
      "} >" +
      quoted + "\n" + ending + "\n");
}

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

class RunPackage : public ::testing::Test {
 protected:
  test::TempDir temp;
  fs::path record = temp / "record";

  [[nodiscard]] std::vector<fs::path> left_in_temp() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(temp.path())) {
      if (!entry.path().filename().string().starts_with("record")) out.push_back(entry.path());
    }
    return out;
  }
};

TEST_F(RunPackage, ExitCodesAndSignalsGiveThePagesTexts) {
  struct Case {
    std::string ending;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {"exit 0", std::nullopt},
      {"exit 1", "La instalación se canceló. Cierra Brivex si está abierto y vuelve a intentarlo."},
      {"exit 2", "El instalador se detuvo por un error. Vuelve a intentarlo."},
      {"exit 3", "El instalador terminó con el código 3."},
      {"exit 255", "El instalador terminó con el código 255."},
      // A death by a signal is never a success.
      {"kill -KILL $$", "El instalador terminó con el código 137."},
      {"kill -TERM $$", "El instalador terminó con el código 143."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    auto result = run_package(stub_package(record, c.ending), temp.path());
    if (c.text) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.text);
    } else {
      EXPECT_TRUE(result) << result.error();
    }
    EXPECT_TRUE(fs::exists(record)) << "the package did not run";
    EXPECT_EQ(left_in_temp(), std::vector<fs::path>{}) << "the private folder was left behind";
    fs::remove(record);
  }
}

TEST_F(RunPackage, StartsThePrivateFileThroughTheShellWithSlashSAndSlashROnly) {
  ASSERT_TRUE(run_package(stub_package(record, "exit 0"), temp.path()));
  const std::string seen = read_file(record);
  EXPECT_EQ(lines_starting(seen, "arg "), (std::vector<std::string>{"/S", "/R"}));
  const auto paths = lines_starting(seen, "path ");
  ASSERT_EQ(paths.size(), 1U);
  const fs::path path = paths[0];
  EXPECT_EQ(path.filename(), "brivex-" + std::string{PAYLOAD_VERSION} + "-" +
                                 std::to_string(::getpid()) + "-setup.sh");
  EXPECT_EQ(path.parent_path().parent_path(), temp.path());
  EXPECT_TRUE(path.parent_path().filename().string().starts_with("brivex-setup-"));
  EXPECT_EQ(lines_starting(seen, "mode "), std::vector<std::string>{"700"});
  // The shell reads the script on a descriptor of its own; nothing of ours is passed on,
  // and our own descriptor on the file was closed before the start.
  // (The shell keeps copies of its standard streams while it redirects one: those are
  // ours to give.)
  std::vector<std::pair<int, std::string>> held;
  std::istringstream fds(read_file(record.string() + ".fds"));
  for (std::string line; std::getline(fds, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto number_at = line.rfind(' ', arrow - 1) + 1;
    held.emplace_back(std::stoi(line.substr(number_at, arrow - number_at)), line.substr(arrow + 4));
  }
  std::vector<std::string> allowed{path.string()};
  for (const int fd : {0, 1, 2}) {
    std::error_code ignored;
    allowed.push_back(fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ignored).string());
  }
  for (const auto& [fd, target] : held) {
    if (fd > 2) {
      EXPECT_NE(std::find(allowed.begin(), allowed.end(), target), allowed.end())
          << "inherited: " << fd << " -> " << target;
    }
  }
}

TEST_F(RunPackage, AnUnwritableTemporaryFolderStartsNothing) {
  if (::geteuid() == 0) {
    // Root writes anywhere: a folder that does not exist stands for it.
    auto result = run_package(stub_package(record, "exit 0"), temp / "missing");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("No se pudo preparar la instalación: "))
        << result.error();
  } else {
    fs::create_directory(temp / "locked");
    fs::permissions(temp / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    auto result = run_package(stub_package(record, "exit 0"), temp / "locked");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("No se pudo preparar la instalación: "))
        << result.error();
  }
  EXPECT_FALSE(fs::exists(record)) << "a package ran";
}

TEST_F(RunPackage, ARetryAfterAFailureUsesTheSameNameAndSucceeds) {
  auto first = run_package(stub_package(record, "exit 2"), temp.path());
  ASSERT_FALSE(first);
  const auto first_path = lines_starting(read_file(record), "path ");
  auto second = run_package(stub_package(record, "exit 0"), temp.path());
  EXPECT_TRUE(second) << second.error();
  const auto second_path = lines_starting(read_file(record), "path ");
  ASSERT_EQ(first_path.size(), 1U);
  ASSERT_EQ(second_path.size(), 1U);
  EXPECT_EQ(fs::path(first_path[0]).filename(), fs::path(second_path[0]).filename());
  EXPECT_EQ(left_in_temp(), std::vector<fs::path>{});
}

TEST(OutcomeText, TheCodeIsASigned32BitNumber) {
  // What the shell reports for a process it could not wait for normally.
  EXPECT_EQ(outcome_text(W_EXITCODE(0, 0)), std::nullopt);
  EXPECT_EQ(outcome_text(W_EXITCODE(200, 0)), "El instalador terminó con el código 200.");
  EXPECT_EQ(outcome_text(SIGSEGV), "El instalador terminó con el código 139.");
}

TEST(InstallFlow, InstallingThenLaunchingBeforeTheAnswer) {
  test::TempDir temp;
  const auto record = temp / "record";
  for (const bool succeeds : {false, true}) {
    SCOPED_TRACE(succeeds);
    auto stages = std::make_shared<std::vector<std::string>>();
    auto package = stub_package(record, succeeds ? "exit 0" : "exit 1");
    auto result =
        test::run(install_flow([stages](std::string_view stage) { stages->emplace_back(stage); },
                               [package, folder = temp.path(), stages] {
                                 stages->emplace_back("run");
                                 return run_package(package, folder);
                               }));
    EXPECT_EQ(static_cast<bool>(result), succeeds);
    if (succeeds) {
      EXPECT_EQ(*stages, (std::vector<std::string>{"installing", "run", "launching"}));
    } else {
      EXPECT_EQ(*stages, (std::vector<std::string>{"installing", "run"}));
      EXPECT_EQ(result.error(),
                "La instalación se canceló. Cierra Brivex si está abierto y vuelve a intentarlo.");
    }
  }
}

TEST(InstallerInfo, TheProjectsVersionAndAPackage) {
  EXPECT_EQ(installer_info().dump(),
            R"({"version":")" + std::string{brivex::kVersion} + R"(","ready":true})");
  EXPECT_GT(installer_payload().size(), 1000U);
  const std::string_view start(reinterpret_cast<const char*>(installer_payload().data()), 10);
  EXPECT_EQ(start, "#!/bin/sh\n");
}

}  // namespace
}  // namespace brivex::setup
