#include "core/atomic_write.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/killed_writer.hpp"
#include "support/temp_dir.hpp"

namespace brivex {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::names_in;
using test::read_text;
using test::TempDir;
using test::write_text;

// Bytes that differ at every offset between the two fill characters, so that any mix of
// two versions, or a cut-off one, differs from both.
std::string pattern(char fill, std::size_t size) {
  std::string out(size, fill);
  for (std::size_t i = 0; i < size; i += 997) out[i] = static_cast<char>('0' + (i / 997) % 10);
  return out;
}

class AtomicWriteTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(AtomicWriteTest, WritesExactlyTheContent) {
  struct Case {
    const char* what;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"text", "[mcp]\nenabled = true\nport = 47615\n"},
      {"empty", ""},
      {"binary with NUL bytes", std::string("\0\xFF\r\n\0", 5)},
      {"one MiB", pattern('m', 1 << 20)},
      {"shorter than before", "short"},
  };
  const fs::path target = dir_ / "settings.toml";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_file_atomic(target, c.content));
    EXPECT_EQ(read_text(target), c.content);
    EXPECT_EQ(mode_of(target), 0600U);
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"settings.toml"});
  }
}

TEST_F(AtomicWriteTest, ReplacesTheFileInsteadOfRewritingIt) {
  const fs::path target = dir_ / "mcp-token";
  write_text(target, "old token");
  ::chmod(target.c_str(), 0644);
  // A reader that opened the old file keeps reading the old file.
  int reader = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  ASSERT_TRUE(write_file_atomic(target, "new token"));
  EXPECT_EQ(read_text(target), "new token");
  EXPECT_EQ(mode_of(target), 0600U);
  std::array<char, 32> buf{};
  const ssize_t n = ::read(reader, buf.data(), buf.size());
  ::close(reader);
  EXPECT_EQ(std::string(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0), "old token");
}

// Watches the folder while writing: the temporary file is created beside the target
// under "<target>.<pid>.<16 hex digits>.tmp" and then renamed onto the target.
TEST_F(AtomicWriteTest, GoesThroughAPrivateTemporarySibling) {
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(
      ::inotify_add_watch(watch, dir_.path().c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO), 0);
  const fs::path target = dir_ / "settings.toml";
  ASSERT_TRUE(write_file_atomic(target, "one"));
  ASSERT_TRUE(write_file_atomic(target, "two"));

  std::vector<std::pair<std::uint32_t, std::string>> events;
  alignas(inotify_event) std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t n = ::read(watch, buf.data(), buf.size());
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf.data() + at);
      events.emplace_back(e->mask & (IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO),
                          e->len > 0 ? std::string{e->name} : std::string{});
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::close(watch);

  ASSERT_EQ(events.size(), 6U);
  const std::regex temporary{"settings\\.toml\\." + std::to_string(::getpid()) +
                             "\\.[0-9a-f]{16}\\.tmp"};
  for (std::size_t write = 0; write < 2; ++write) {
    const auto& created = events[write * 3];
    const auto& moved_from = events[write * 3 + 1];
    const auto& moved_to = events[write * 3 + 2];
    EXPECT_EQ(created.first, IN_CREATE);
    EXPECT_TRUE(std::regex_match(created.second, temporary)) << created.second;
    EXPECT_EQ(moved_from, std::make_pair(std::uint32_t{IN_MOVED_FROM}, created.second));
    EXPECT_EQ(moved_to, std::make_pair(std::uint32_t{IN_MOVED_TO}, std::string{"settings.toml"}));
  }
  EXPECT_NE(events[0].second, events[3].second) << "the random part must differ";
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"settings.toml"});
}

TEST_F(AtomicWriteTest, AFailedRenameLeavesNoTemporaryFile) {
  // A non-empty folder where the file should go cannot be replaced by a file.
  const fs::path target = dir_ / "settings.toml";
  fs::create_directory(target);
  write_text(target / "inside", "kept");

  auto written = write_file_atomic(target, "content");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ErrorKind::Io);
  EXPECT_EQ(written.error().message(), "Error de entrada/salida: Is a directory (os error 21)");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"settings.toml"});
  EXPECT_EQ(read_text(target / "inside"), "kept");
}

TEST_F(AtomicWriteTest, AFailedCreateReportsTheSystemText) {
  auto written = write_file_atomic(dir_ / "missing" / "settings.toml", "content");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ErrorKind::Io);
  EXPECT_EQ(written.error().message(),
            "Error de entrada/salida: No such file or directory (os error 2)");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{});
}

// Lowers the process's file size limit (with SIGXFSZ ignored, so that writes past it fail
// with EFBIG) for one scope.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_limit_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old_action_);
    rlimit limit = old_limit_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    ::sigaction(SIGXFSZ, &old_action_, nullptr);
  }

 private:
  rlimit old_limit_{};
  struct sigaction old_action_ {};
};

TEST_F(AtomicWriteTest, AFailedWriteLeavesTheTargetAndNoTemporaryFile) {
  const fs::path target = dir_ / "settings.toml";
  ASSERT_TRUE(write_file_atomic(target, "old"));
  Result<void> written;
  {
    FileSizeLimit limit{4096};
    written = write_file_atomic(target, pattern('x', 64 * 1024));
  }
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "Error de entrada/salida: File too large (os error 27)");
  EXPECT_EQ(read_text(target), "old");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"settings.toml"});
}

TEST_F(AtomicWriteTest, AFixedTemporaryPathReplacesALeftoverAndNeverFollowsALink) {
  const fs::path target = dir_ / "profiles.toml";
  const fs::path temporary = dir_ / "profiles.toml.tmp";
  const fs::path outside = dir_ / "outside";
  write_text(outside, "not to be touched");

  struct Case {
    const char* what;
    void (*plant)(const fs::path& temporary, const fs::path& outside);
  };
  const std::vector<Case> cases = {
      {"nothing there", [](const fs::path&, const fs::path&) {}},
      {"a stale leftover", [](const fs::path& t, const fs::path&) { write_text(t, "stale"); }},
      {"a planted link", [](const fs::path& t, const fs::path& o) { fs::create_symlink(o, t); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant(temporary, outside);
    ASSERT_TRUE(replace_file_via(temporary, target, c.what));
    EXPECT_EQ(read_text(target), c.what);
    EXPECT_EQ(mode_of(target), 0600U);
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
    EXPECT_EQ(read_text(outside), "not to be touched");
  }
}

// A child process rewrites the target in a loop, alternating two versions, and is killed
// at random moments. After every kill the target holds one whole version.
TEST_F(AtomicWriteTest, AKilledWriterNeverLeavesATornFile) {
  const fs::path target = dir_ / "state.bin";
  const std::string first = pattern('a', 256 * 1024);
  const std::string second = pattern('b', 256 * 1024 + 4096);
  ASSERT_TRUE(write_file_atomic(target, first));

  // Spread the kills over a few writes' time.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(write_file_atomic(target, second));
  ASSERT_TRUE(write_file_atomic(target, first));
  const auto one_write = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - start) /
                         2;
  const long longest = std::clamp<long>(3 * one_write.count(), 500, 30000);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random{seed};
  std::uniform_int_distribution<long> delay{0, longest};
  const std::regex leftover{"state\\.bin\\.[0-9]+\\.[0-9a-f]{16}\\.tmp"};

  // Every other round lets one write finish first, so kills also land between later writes.
  int changes = 0;
  for (int round = 0; round < 200; ++round) {
    const std::string before = read_text(target);
    const bool start_with_second = before == first;
    const auto kill = test::kill_writer(
        [&](const std::function<void()>& tick) {
          tick();
          for (bool use_second = start_with_second;; use_second = !use_second) {
            (void)write_file_atomic(target, use_second ? second : first);
            tick();
          }
        },
        round % 2 == 1, std::chrono::microseconds{delay(random)});
    ASSERT_TRUE(kill.ready && kill.wrote_once && kill.killed) << "round " << round;

    const std::string after = read_text(target);
    ASSERT_TRUE(after == first || after == second)
        << "round " << round << ": " << after.size() << " bytes";
    if (after != before) ++changes;
    // A killed writer may leave its temporary file, and nothing else.
    for (const auto& name : names_in(dir_.path())) {
      if (name == "state.bin") continue;
      EXPECT_TRUE(std::regex_match(name, leftover)) << name;
      fs::remove(dir_ / name);
    }
  }
  // The kills must have landed after some complete writes too, or nothing was shown.
  EXPECT_GT(changes, 0);
}

}  // namespace
}  // namespace brivex
