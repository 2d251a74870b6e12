/*
 * Checks how an update package becomes a running installer: its kind is read from its first bytes,
 * the installer is taken out of it, written to a new private folder and started as a child
 * process. Archives are built by a Python child process and then altered at chosen offsets, so a
 * failure can be traced to one changed field. The start tests run a probe script that leaves a
 * record of its arguments and open descriptors, which is read once that child has been waited for.
 */
#include "updater/package.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/installer_probe.hpp"
#include "support/named_case.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

// Declared at global scope because it names the C library's own variable; the plain posix_spawn
// further down hands it on as the child's environment.
extern char** environ;

namespace brivex::updater {
namespace {

using test::PrintTo;

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

using test::bytes_of;

// The same seed gives the same bytes on each run, since the output of mt19937 is fixed by the
// standard. Each 32-bit number is cut down to its lowest byte.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes;
  for (std::size_t i = 0; i < n; ++i) bytes += static_cast<char>(random());
  return bytes;
}

const std::string kScript = "#!/bin/sh\necho updating\n";
// The 400 nearly equal lines make a text of 5500 bytes (10 + 120 + 1170 + 4200) that deflates to
// far less, so its packed and unpacked sizes are clearly different.
const std::string kLongScript = "#!/bin/sh\n" + [] {
  std::string body;
  for (int i = 0; i < 400; ++i) body += "echo step " + std::to_string(i) + "\n";
  return body;
}();
// The explicit length 10 keeps the zero bytes, at which a plain literal would end. The literal is
// split after "\x7f" because the E that follows would otherwise be read as one more hex digit.
// With the random tail it is 3010 bytes long.
const std::string kElf = std::string(
                             "\x7f"
                             "ELF\x02\x01\x01\0\0\0",
                             10) +
                         random_bytes(3000, 1);

// ---- Package kinds ----------------------------------------------------------------------

TEST(PackageKind, FollowsTheFirstBytes) {
  // A signature is enough with nothing after it, and one missing or different byte makes the kind
  // Unknown. The "PK\x05\x06" case is 22 bytes, the end record that is the whole of an archive
  // without entries, so a zip counts as one only when it starts with an entry.
  const std::vector<std::pair<std::string, PackageKind>> cases = {
      {kElf, PackageKind::Executable},
      {"\x7f"
       "ELF",
       PackageKind::Executable},
      {kScript, PackageKind::Script},
      {"#!", PackageKind::Script},
      {std::string("PK\x03\x04", 4) + random_bytes(40, 2), PackageKind::Zip},
      {"", PackageKind::Unknown},
      {"\x7f"
       "EL",
       PackageKind::Unknown},
      {"\x7f"
       "elf",
       PackageKind::Unknown},
      {"#", PackageKind::Unknown},
      {" #!/bin/sh\n", PackageKind::Unknown},
      {"MZ\x90\x00", PackageKind::Unknown},
      {"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", PackageKind::Unknown},
      {std::string("PK\x05\x06", 4) + std::string(18, '\0'), PackageKind::Unknown},
      {"PK\x03", PackageKind::Unknown},
  };
  for (const auto& [bytes, kind] : cases) {
    // The message shows at most 12 bytes, as the executable alone would print three thousand.
    EXPECT_EQ(package_kind(bytes_of(bytes)), kind) << testing::PrintToString(bytes.substr(0, 12));
  }
}

// ---- Zip archives, made by Python's zipfile ----------------------------------------------

struct ZipEntry {
  std::string name;  // ending in "/": a folder entry
  // False stores the data unpacked, so its bytes appear unchanged in the archive and a test can
  // find and alter them there.
  bool deflated = false;
  std::string data;
};

// The script gets the archive's path and then three arguments for each entry: name, method and a
// file holding the data. The data travels in files because a program argument cannot contain zero
// bytes, which the executable has. The archive is read into memory while the temporary folder
// still exists.
Bytes make_zip(const std::vector<ZipEntry>& entries) {
  const test::TempDir dir;
  std::vector<std::string> argv = {
      BRIVEX_PYTHON3, "-c",
      "import sys, zipfile\n"
      "args = sys.argv[2:]\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as zf:\n"
      "    for i in range(0, len(args), 3):\n"
      "        name, method, source = args[i:i + 3]\n"
      "        if name.endswith('/'):\n"
      "            zf.mkdir(name)\n"
      "            continue\n"
      "        with open(source, 'rb') as f:\n"
      "            data = f.read()\n"
      "        kind = zipfile.ZIP_DEFLATED if method == 'deflated' else zipfile.ZIP_STORED\n"
      "        zf.writestr(name, data, compress_type=kind)\n",
      (dir / "out.zip").string()};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The source file is named by index, not by the entry's name, so an entry called
    // "../../outside.sh" or "bin/" does not become a path on this machine.
    const auto source = dir / ("entry" + std::to_string(i));
    test::write_text(source, entries[i].data);
    argv.push_back(entries[i].name);
    argv.emplace_back(entries[i].deflated ? "deflated" : "stored");
    argv.push_back(source.string());
  }
  (void)test::run_program(argv);
  return bytes_of(test::read_text(dir / "out.zip"));
}

struct ZipCase {
  std::string name;
  std::vector<ZipEntry> entries;
  // The exact bytes expected, so a case also tells which of several candidates is to be chosen.
  std::optional<std::string> installer;  // empty: no installer can be taken from it
};

class ZipInstaller : public ::testing::TestWithParam<ZipCase> {};

TEST_P(ZipInstaller, IsTheFirstExecutableOrScript) {
  const Bytes zip = make_zip(GetParam().entries);
  const auto installer = installer_from_zip(zip);
  if (!GetParam().installer) {
    EXPECT_FALSE(installer);
    // Cases without an installer end here. The archive without entries begins with its end record
    // and is of Unknown kind, so the check for a zip below would fail for it.
    return;
  }
  ASSERT_TRUE(installer) << installer.error();
  EXPECT_EQ(*installer, bytes_of(*GetParam().installer));

  // installer_of takes the same way through a zip.
  ASSERT_EQ(package_kind(zip), PackageKind::Zip);
  const auto through = installer_of(zip);
  ASSERT_TRUE(through) << through.error();
  EXPECT_EQ(*through, bytes_of(*GetParam().installer));
}

// Entries are tried in archive order by their contents: in FirstInstallerWins the licence is
// passed over and the executable is taken before the script. NameLooksLikeAPath succeeds because
// the result is bytes, and the entry's name is not used to write a file.
INSTANTIATE_TEST_SUITE_P(
    Archives, ZipInstaller,
    ::testing::Values(
        ZipCase{"Stored", {{"setup.sh", false, kScript}}, kScript},
        ZipCase{"Deflated", {{"setup.sh", true, kLongScript}}, kLongScript},
        ZipCase{"DeflatedExecutable", {{"brivex-setup", true, kElf}}, kElf},
        ZipCase{"ReadmeFirst",
                {{"README.txt", true, "Run the installer.\n"}, {"brivex-setup", false, kElf}},
                kElf},
        ZipCase{"FolderEntryFirst",
                {{"bin/", false, ""}, {"bin/setup.sh", true, kLongScript}},
                kLongScript},
        ZipCase{"FirstInstallerWins",
                {{"a/LICENSE", false, "MIT\n"},
                 {"a/setup", true, kElf},
                 {"b/setup.sh", false, kScript}},
                kElf},
        ZipCase{"NameLooksLikeAPath", {{"../../outside.sh", false, kScript}}, kScript},
        ZipCase{"NoInstaller",
                {{"README.txt", false, "nothing here\n"},
                 {"doc/", false, ""},
                 {"data.bin", true, random_bytes(500, 3)}},
                std::nullopt},
        ZipCase{"OnlyAFolder", {{"setup/", false, ""}}, std::nullopt},
        ZipCase{"Empty", {}, std::nullopt}),
    test::CaseName{});

// Gives the offset of the first match, or the size of the haystack when there is none. Callers
// must therefore check the offset against the size before they index with it.
std::size_t find_bytes(const Bytes& haystack, std::string_view needle) {
  const auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
  return static_cast<std::size_t>(it - haystack.begin());
}

TEST(ZipDamage, ChecksumMismatchFails) {
  for (const bool deflated : {false, true}) {
    const Bytes zip = make_zip({{"setup.sh", deflated, kScript}});
    // The untouched archive has to work first; otherwise the failures below could have a cause
    // other than the changed byte.
    ASSERT_TRUE(installer_from_zip(zip));
    // The checksum recorded in the central directory.
    Bytes wrong_crc = zip;
    // "PK\x01\x02" starts an entry's header in the central directory. Its checksum takes up bytes
    // 16 to 19, which is why 20 bytes must be present.
    const auto entry = find_bytes(wrong_crc, std::string("PK\x01\x02", 4));
    ASSERT_LT(entry + 20, wrong_crc.size());
    wrong_crc[entry + 16] ^= 0x01;
    EXPECT_FALSE(installer_from_zip(wrong_crc)) << "deflated " << deflated;
    EXPECT_FALSE(installer_of(wrong_crc)) << "deflated " << deflated;
  }
  // Stored data changed after the first bytes, so it still looks like a script.
  Bytes changed = make_zip({{"setup.sh", false, kScript}});
  const auto at = find_bytes(changed, "echo updating");
  ASSERT_LT(at, changed.size());
  // "echo " is five characters long, so this turns the u of "updating" into U (0x75 to 0x55). The
  // script keeps its length and its first line, and just the checksum can tell.
  changed[at + 5] ^= 0x20;
  EXPECT_FALSE(installer_from_zip(changed));
}

// The size the central directory claims for a deflated entry must be exactly what it
// inflates to. A claim of hundreds of megabytes over a few bytes of data fails without the
// reader ever holding that much.
TEST(ZipDamage, ClaimedSizeOtherThanTheInflatedOneFails) {
  const Bytes zip = make_zip({{"setup.sh", true, kLongScript}});
  ASSERT_TRUE(installer_from_zip(zip));
  const auto entry = find_bytes(zip, std::string("PK\x01\x02", 4));
  ASSERT_LT(entry + 28, zip.size());
  // Writes the claim, lowest byte first, into bytes 24 to 27 of the central directory header, the
  // unpacked size. The real 5500 is 0x157C and is stored as 7C 15 00 00. Each call starts from the
  // intact archive, so claims do not add up.
  auto with_claim = [&](std::uint32_t size) {
    Bytes changed = zip;
    for (int i = 0; i < 4; ++i)
      changed[entry + 24 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    return changed;
  };
  const auto real = static_cast<std::uint32_t>(kLongScript.size());
  for (const std::uint32_t claim : {real - 1, real + 1, real * 2}) {
    EXPECT_FALSE(installer_from_zip(with_claim(claim))) << "claimed " << claim;
  }
  // ru_maxrss is the highest memory use so far, in kB on Linux, and does not fall when memory is
  // freed. A buffer of the claimed 500 MiB that was filled and released would still show, well
  // over the 64 MiB allowed.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  EXPECT_FALSE(installer_from_zip(with_claim(500U * 1024 * 1024)));
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64L * 1024) << "peak kB grew";
}

TEST(ZipDamage, TruncatedArchiveFails) {
  for (const bool deflated : {false, true}) {
    const Bytes zip =
        make_zip({{"README", false, "read me\n"}, {"setup.sh", deflated, kLongScript}});
    // The end record is 22 bytes long, so a cut of 22 removes exactly that, and smaller cuts leave
    // part of it. The last two cuts keep the first 30 bytes, a local header without its name, and
    // the first 4, the bare signature.
    for (const std::size_t cut : {std::size_t{1}, std::size_t{10}, std::size_t{22}, std::size_t{60},
                                  zip.size() / 2, zip.size() - 30, zip.size() - 4}) {
      const Bytes truncated(zip.begin(), zip.end() - static_cast<std::ptrdiff_t>(cut));
      EXPECT_FALSE(installer_from_zip(truncated)) << "deflated " << deflated << ", cut " << cut;
    }
  }
}

// Whatever byte of the archive is damaged, the result is either an error or the installer
// exactly as packed; never other bytes, never a read outside the archive.
TEST(ZipDamage, EverySingleByteChangeFailsOrYieldsTheInstaller) {
  for (const bool deflated : {false, true}) {
    const Bytes zip = make_zip({{"doc/", false, ""},
                                {"README", deflated, "read me\n"},
                                {"setup.sh", deflated, kScript + "echo done\n"}});
    const Bytes expected = bytes_of(kScript + "echo done\n");
    ASSERT_EQ(installer_from_zip(zip).value(), expected);
    for (std::size_t at = 0; at < zip.size(); ++at) {
      // The three masks change the lowest bit, the highest bit and the whole byte.
      for (const std::uint8_t flip : {0x01, 0x80, 0xFF}) {
        Bytes damaged = zip;
        damaged[at] ^= flip;
        const auto installer = installer_from_zip(damaged);
        // Success is allowed because some bytes, such as an entry's timestamp, have no bearing on
        // its contents. What counts is that the bytes returned are the packed ones.
        if (installer) {
          EXPECT_EQ(*installer, expected) << "deflated " << deflated << ", byte " << at;
        }
      }
    }
  }
}

TEST(InstallerOf, TakesExecutablesAndScriptsAsTheyAre) {
  for (const auto& package : {kElf, kScript}) {
    const auto installer = installer_of(bytes_of(package));
    ASSERT_TRUE(installer) << installer.error();
    EXPECT_EQ(*installer, bytes_of(package));
  }
  // These kinds are Unknown, and without a recognized kind there is no installer, even where the
  // text would run if handed to a shell.
  for (const std::string& other :
       {std::string(), std::string("MZ\x90\0\3\0", 6),
        std::string("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"), std::string("echo not a script\n")}) {
    EXPECT_FALSE(installer_of(bytes_of(other))) << testing::PrintToString(other);
  }
}

// ---- Staging -------------------------------------------------------------------------

// The process umask for one scope.
class ScopedUmask {
 public:
  // umask sets the new mask and returns the old one in a single call, which is kept for the
  // destructor.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  // A copy would restore the mask a second time, at the end of its own scope.
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// lstat describes a symbolic link itself, so a link in place of the folder or the file would fail
// the type checks. If the call fails, the zeroed struct yields mode 0, which fails them too.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

TEST(StageInstaller, WritesTheExactBytesIntoANewPrivateFolder) {
  const test::TempDir parent;
  const ScopedUmask open_mask(0);  // the modes must not depend on the caller's umask
  // The zero bytes and the 0xff at the end would be lost or altered if the bytes were treated as
  // text.
  const std::string installer = kElf + std::string("\0\xff\0", 3);

  std::vector<fs::path> folders;
  for (int i = 0; i < 2; ++i) {
    const auto staged = stage_installer(bytes_of(installer), parent.path());
    ASSERT_TRUE(staged) << staged.error();
    const fs::path folder = staged->parent_path();
    EXPECT_EQ(folder.parent_path(), parent.path());
    EXPECT_TRUE(S_ISDIR(mode_of(folder)));
    // The mask 07777 drops the file type but keeps the set-user-ID, set-group-ID and sticky bits,
    // so these must be clear as well.
    EXPECT_EQ(mode_of(folder) & 07777, 0700u) << folder;
    EXPECT_TRUE(S_ISREG(mode_of(*staged)));
    EXPECT_EQ(mode_of(*staged) & 07777, 0700u) << *staged;
    EXPECT_EQ(test::read_text(*staged), installer);
    folders.push_back(folder);
  }
  // Each pass gets a folder of its own.
  EXPECT_NE(folders[0], folders[1]);
  EXPECT_TRUE(fs::exists(folders[0]));
  EXPECT_TRUE(fs::exists(folders[1]));
}

TEST(StageInstaller, FolderNameIsNotPredictable) {
  const test::TempDir parent;
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) {
    const auto staged = stage_installer(bytes_of(kScript), parent.path());
    ASSERT_TRUE(staged) << staged.error();
    names.push_back(staged->parent_path().filename().string());
  }
  // Past the part all names share, each has at least six characters of its own: a random
  // part, not a counter or the process id.
  std::sort(names.begin(), names.end());
  // unique finds only neighbours that are equal, hence the sort before it.
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
  std::size_t common = names.front().size();
  for (const auto& name : names) {
    // Shortens the shared part to where this name leaves the first one. For "p-k3f9qa" and
    // "p-x81mzc" it would be 2, leaving six characters each; names that differ by a counter's last
    // digit would leave one.
    const auto diverge =
        std::mismatch(name.begin(), name.end(), names.front().begin(), names.front().end());
    common = std::min(common, static_cast<std::size_t>(diverge.first - name.begin()));
  }
  for (const auto& name : names) EXPECT_GE(name.size() - common, 6u) << name;
}

TEST(StageInstaller, MissingParentIsAnError) {
  const test::TempDir parent;
  // The parent has to exist beforehand; staging does not create it.
  EXPECT_FALSE(stage_installer(bytes_of(kScript), parent / "missing"));
}

// ---- Arguments and the start of the installer --------------------------------------------

TEST(InstallerArguments, QuietUpdateThenTheProgramsOwnArguments) {
  EXPECT_EQ(installer_arguments({}), (std::vector<std::string>{"/S", "/UPDATE", "/R", "/ARGS"}));
  // The program's own arguments follow /ARGS unchanged and unquoted. The empty one keeps its
  // place, and "/flag" is not moved or dropped for looking like an option.
  EXPECT_EQ(installer_arguments({"plain", "with space", "", "/flag", "a\"b\\"}),
            (std::vector<std::string>{"/S", "/UPDATE", "/R", "/ARGS", "plain", "with space", "",
                                      "/flag", "a\"b\\"}));
}

struct ArgumentsCase {
  std::string name;
  std::vector<std::string> arguments;
};

class StartInstaller : public ::testing::TestWithParam<ArgumentsCase> {
 protected:
  test::TempDir dir_;
};

TEST_P(StartInstaller, PassesEachArgumentWholeAndNoDescriptorBeyondTheStandardThree) {
  const auto record = dir_ / "record";
  const auto staged = stage_installer(bytes_of(test::probe_script(record)), dir_.path());
  ASSERT_TRUE(staged) << staged.error();

  // Descriptors a library might leave open without close-on-exec.
  const int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(socket_fd, 0);
  test::write_text(dir_ / "leaked", "x");
  const int file_fd = ::open((dir_ / "leaked").c_str(), O_RDONLY);
  ASSERT_GE(file_fd, 0);

  const auto arguments = installer_arguments(GetParam().arguments);
  const auto started = start_installer(*staged, arguments);
  ASSERT_TRUE(started) << started.error();
  // The record is read only after the child has ended, when it is complete.
  const auto status = test::wait_for_child(*started);
  ASSERT_TRUE(status) << "the installer did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

  const auto probe = test::read_probe_record(record);
  ASSERT_TRUE(probe) << "the installer left no record";
  EXPECT_EQ(probe->arguments, arguments);
  // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
  // descriptors that got through.
  EXPECT_EQ(test::inherited_descriptors(*probe, *staged),
            (std::vector<std::pair<int, std::string>>{}));

  // The probe does see what a plain spawn lets through.
  fs::remove(record.string() + ".fds");
  // The list of descriptors from the first run was removed above, so it cannot be taken for that
  // of the second.
  std::string path = staged->string();
  char* argv[] = {path.data(), nullptr};
  pid_t plain = 0;
  ASSERT_EQ(::posix_spawn(&plain, path.c_str(), nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE(test::wait_for_child(plain));
  const auto leaky = test::read_probe_record(record);
  ASSERT_TRUE(leaky);
  const auto leaked = test::inherited_descriptors(*leaky, *staged);
  const auto holds = [&](int fd) {
    return std::any_of(leaked.begin(), leaked.end(), [&](const auto& d) { return d.first == fd; });
  };
  // Without this the empty list above would prove little: it shows that both descriptors were
  // inheritable and that the probe reports such ones.
  EXPECT_TRUE(holds(socket_fd) && holds(file_fd)) << testing::PrintToString(leaked);

  ::close(file_fd);
  ::close(socket_fd);
}

// "*" and "$HOME" would be expanded, and spaces and quotes would split or vanish, if a shell came
// between the updater and the installer.
const ArgumentsCase kArgumentsCases[] = {
    {"None", {}},
    {"PlainAndSpaced", {"plain", "with space"}},
    {"EmptyQuotedEscapedAndNonAscii",
     {"", "tab\there", "quo\"te", "back\\slash\\", "/slash", "--name=a b", "*", "$HOME", "ünï"}},
};

INSTANTIATE_TEST_SUITE_P(Arguments, StartInstaller, ::testing::ValuesIn(kArgumentsCases),
                         test::CaseName{});

TEST(StartInstallerFailure, InstallerThatCannotStartIsAnError) {
  const test::TempDir dir;
  const auto not_executable = stage_installer(bytes_of(kScript), dir.path());
  ASSERT_TRUE(not_executable);
  // Staging gives mode 0700; taking the execute permission away is what makes this file unable to
  // start.
  fs::permissions(*not_executable, fs::perms::owner_read | fs::perms::owner_write);
  const auto no_interpreter =
      stage_installer(bytes_of("#!/nonexistent/interpreter\nexit 0\n"), dir.path());
  ASSERT_TRUE(no_interpreter);
  // Some ways of starting a program, such as execvp, hand a file of unknown format to the shell.
  // Here it has to be an error.
  const auto not_a_program = stage_installer(bytes_of("just text\n"), dir.path());
  ASSERT_TRUE(not_a_program);

  const std::vector<std::pair<std::string, fs::path>> cases = {
      {"not executable", *not_executable},
      {"missing interpreter", *no_interpreter},
      {"not a program", *not_a_program},
      {"missing file", dir / "missing"},
      {"a folder", dir.path()},
  };
  for (const auto& [name, path] : cases) {
    const auto started = start_installer(path, installer_arguments({"x"}));
    EXPECT_FALSE(started) << name;
    // If a start succeeds against expectation, the child is still waited for, so it does not
    // outlive the test.
    if (started) (void)test::wait_for_child(*started);
  }
}

}  // namespace
}  // namespace brivex::updater
