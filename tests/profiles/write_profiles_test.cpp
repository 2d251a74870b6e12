// Writing profiles.toml: the exact layout, the string forms, the rewrite through the fixed
// temporary file, and the read-modify-write of ProfileStore::update. Every written file is
// read back twice: by Python's tomllib (an independent TOML reader) and by parse_profiles.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/app_error.hpp"
#include "core/toml_io.hpp"
#include "profiles/store.hpp"
#include "support/profile_check.hpp"
#include "support/temp_dir.hpp"
#include "support/toml_check.hpp"

namespace brivex::profiles {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::kDb;
using test::kWeb;
using test::make_profile;
using test::mode_of;

// Both readers must give back exactly what was written.
void expect_reads_back(const fs::path& path, const std::vector<Profile>& profiles) {
  // The independent reader comes first: a mistake shared by the project's writer and parser would
  // cancel out in the second check, but not here.
  test::expect_document_holds(test::read_with_tomllib(path), profiles);
  auto parsed = parse_profiles(path);
  // A failed ASSERT leaves only this helper, not the calling test; it is here to keep the next
  // line from dereferencing an error.
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(*parsed, profiles);
}

// ---------------------------------------------------------------------------------------
// The layout, byte for byte.

struct LayoutCase {
  std::string label;
  std::vector<Profile> profiles;
  // The whole file, not a fragment, including the final line feed.
  std::string text;
};

void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.label; }

// The cases fix these rules: an empty list is written as `profile = []`, not as an empty file. One
// blank line stands between tables and none after the last. No service or one service stays on one
// line; from two on, each takes its own line with four spaces and a trailing comma. An absent
// mcp_user leaves its line out, while a present empty one is written as "". Equal names, empty
// texts and port 0 are written as they are, since nothing is validated here.
const std::vector<LayoutCase> kLayoutCases = {
    {"EmptyList", {}, "profile = []\n"},
    {"OneProfile",
     {kWeb},
     "[[profile]]\n"
     "name = \"web\"\n"
     "host = \"web.example.com\"\n"
     "port = 22\n"
     "user = \"root\"\n"
     "services = []\n"
     "mcp_enabled = false\n"
     "allow_elevated = false\n"},
    {"TwoProfilesOneBlankLineApart",
     {kWeb, kDb},
     "[[profile]]\n"
     "name = \"web\"\n"
     "host = \"web.example.com\"\n"
     "port = 22\n"
     "user = \"root\"\n"
     "services = []\n"
     "mcp_enabled = false\n"
     "allow_elevated = false\n"
     "\n"
     "[[profile]]\n"
     "name = \"db\"\n"
     "host = \"10.0.0.5\"\n"
     "port = 2222\n"
     "user = \"admin\"\n"
     "services = [\n"
     "    \"nginx.service\",\n"
     "    \"ssh\",\n"
     "]\n"
     "mcp_enabled = true\n"
     "mcp_user = \"bot\"\n"
     "allow_elevated = true\n"},
    {"OneServiceOnOneLine",
     {make_profile("web", "h", 22, "root", {"ssh"})},
     "[[profile]]\n"
     "name = \"web\"\n"
     "host = \"h\"\n"
     "port = 22\n"
     "user = \"root\"\n"
     "services = [\"ssh\"]\n"
     "mcp_enabled = false\n"
     "allow_elevated = false\n"},
    {"ThreeServicesOnePerLine",
     {make_profile("web", "h", 22, "root", {"a", "b@1", "c.service"})},
     "[[profile]]\n"
     "name = \"web\"\n"
     "host = \"h\"\n"
     "port = 22\n"
     "user = \"root\"\n"
     "services = [\n"
     "    \"a\",\n"
     "    \"b@1\",\n"
     "    \"c.service\",\n"
     "]\n"
     "mcp_enabled = false\n"
     "allow_elevated = false\n"},
    {"PresentEmptyMcpUserIsWritten",
     {make_profile("web", "h", 22, "root", {}, true, "")},
     "[[profile]]\n"
     "name = \"web\"\n"
     "host = \"h\"\n"
     "port = 22\n"
     "user = \"root\"\n"
     "services = []\n"
     "mcp_enabled = true\n"
     "mcp_user = \"\"\n"
     "allow_elevated = false\n"},
    {"ThreeProfilesPortBoundsAndEmptyTexts",
     {make_profile("a", "h", 65535, "u"),
      make_profile("", "", 0, "", {}, false, std::nullopt, true), make_profile("a", "h", 1, "u")},
     "[[profile]]\n"
     "name = \"a\"\n"
     "host = \"h\"\n"
     "port = 65535\n"
     "user = \"u\"\n"
     "services = []\n"
     "mcp_enabled = false\n"
     "allow_elevated = false\n"
     "\n"
     "[[profile]]\n"
     "name = \"\"\n"
     "host = \"\"\n"
     "port = 0\n"
     "user = \"\"\n"
     "services = []\n"
     "mcp_enabled = false\n"
     "allow_elevated = true\n"
     "\n"
     "[[profile]]\n"
     "name = \"a\"\n"
     "host = \"h\"\n"
     "port = 1\n"
     "user = \"u\"\n"
     "services = []\n"
     "mcp_enabled = false\n"
     "allow_elevated = false\n"},
};

class WriteLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(WriteLayout, WritesExactBytesThatReadBack) {
  const LayoutCase& c = GetParam();
  test::TempDir dir;
  const auto path = dir / "profiles.toml";

  // Rendering is checked apart from the file, so a failure shows whether the text or the writing
  // of it is wrong.
  EXPECT_EQ(render_profiles(c.profiles), c.text);
  auto written = write_profiles_file(path, c.profiles);
  ASSERT_TRUE(written.has_value()) << written.error().message();

  EXPECT_EQ(test::read_text(path), c.text);
  // The temporary name must be gone after a successful write, having been renamed to the target.
  EXPECT_FALSE(fs::exists(dir / "profiles.toml.tmp"));
  // Read and write for the owner and nothing for anyone else.
  EXPECT_EQ(mode_of(path), 0600u);
  expect_reads_back(path, c.profiles);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteLayout, ::testing::ValuesIn(kLayoutCases),
                         [](const auto& instance) { return instance.param.label; });

// ---------------------------------------------------------------------------------------
// String forms: the plainest TOML string that holds the value unchanged.

const std::string Q3 = "\"\"\"";  // multi-line basic delimiter
// Both delimiters must stay above kStringCases, because the table joins them into its texts while
// it is initialized and globals of one file are initialized in order.
const std::string A3 = "'''";     // multi-line literal delimiter

struct StringCase {
  std::string label;
  // The raw value, which may hold any byte, even NUL: that case uses the s suffix, as a plain
  // literal would end at the first NUL. In ControlCharacter the literal is split because \x01b
  // would be read as the single escape \x1b.
  std::string value;
  // The exact TOML text, delimiters included.
  std::string written;
};

void PrintTo(const StringCase& c, std::ostream* out) { *out << c.label; }

// Two rules explain the odder texts. TOML drops a line feed right after an opening triple
// delimiter, so a value with a line feed gets an extra one there: "\nx" is written with two, and
// one is read back. In the multi-line basic form each third double quote in a row is escaped, so
// the delimiter never appears inside: four quotes become ""\"" and six become ""\"""\". One or two
// quotes at the very end stay bare, since TOML allows them next to the closing delimiter.
const std::vector<StringCase> kStringCases = {
    // Basic string: only a tab is escaped.
    {"Plain", "web-01.example.com", R"("web-01.example.com")"},
    {"Empty", "", R"("")"},
    {"NonAscii", "Ñandú ☃ 東京", "\"Ñandú ☃ 東京\""},
    {"Apostrophe", "it's", R"("it's")"},
    {"Tab", "a\tb", R"("a\tb")"},

    // Literal string: a double quote or a backslash, no apostrophe; the value as it is.
    {"DoubleQuote", R"(say "hi")", R"('say "hi"')"},
    {"Backslash", R"(C:\dir\)", R"('C:\dir\')"},
    {"QuoteAndRawTab", "a\"\tb", "'a\"\tb'"},
    {"TripleQuoteRunWithoutApostrophe", R"(x """ y)", R"('x """ y')"},

    // Multi-line basic: apostrophe and double quote, or a line feed; no backslash.
    {"BothQuoteKinds", R"(it's "x")", Q3 + R"(it's "x")" + Q3},
    {"BothKindsQuoteFirst", R"("it's)", Q3 + R"("it's)" + Q3},
    {"BothKindsTwoQuotesLast", R"(it's "")", Q3 + R"(it's "")" + Q3},
    {"BothKindsWithTab", "it's\t\"", Q3 + "it's\\t\"" + Q3},
    {"LineFeed", "one\ntwo", Q3 + "\none\ntwo" + Q3},
    {"LeadingLineFeed", "\nx", Q3 + "\n\nx" + Q3},
    {"TrailingLineFeed", "x\n", Q3 + "\nx\n" + Q3},
    {"LineFeedAndTab", "a\n\tb", Q3 + "\na\n\\tb" + Q3},
    {"LineFeedEndingInTwoQuotes", "a\nb\"\"", Q3 + "\na\nb\"\"" + Q3},
    {"LineFeedStartingWithTwoQuotes", "\"\"\na", Q3 + "\n\"\"\na" + Q3},
    {"LineFeedAndApostropheRun", "a\n'''", Q3 + "\na\n'''" + Q3},

    // Multi-line literal: a backslash or a run of three double quotes, plus an apostrophe or
    // a line feed; no run of three apostrophes. The value as it is.
    {"BackslashAndApostrophe", R"(a\b'c)", A3 + R"(a\b'c)" + A3},
    {"ApostropheAndTripleQuotes", R"(it's """x""")", A3 + R"(it's """x""")" + A3},
    {"ApostrophesAtBothEnds", R"('a\b'')", A3 + R"('a\b'')" + A3},
    {"BackslashBeforeLineFeed", "a\\\nb", A3 + "\na\\\nb" + A3},
    {"BackslashLineFeedRawTab", "a\\\n\tb", A3 + "\na\\\n\tb" + A3},
    {"TripleQuotesAndLineFeed", "\"\"\"\n", A3 + "\n\"\"\"\n" + A3},

    // Escaped basic: a control character, or both triple runs.
    {"ControlCharacter",
     "a\x01"
     "b",
     R"("a\u0001b")"},
    {"ShortEscapes", "\b\f\r\t\\\"", R"("\b\f\r\t\\\"")"},
    {"NulDeleteEscape", "\0\x7f\x1b"s, R"("\u0000\u007F\u001B")"},
    {"ControlWithBothQuoteKinds", "it's \"x\"\x01", R"("it's \"x\"\u0001")"},
    {"BothTripleRuns", R"(''' """)", R"("''' \"\"\"")"},
    {"CarriageReturnLineFeed", "a\r\nb", Q3 + "\na\\r\nb" + Q3},
    {"ControlLineFeedTwoQuotesLast", "\x01\n\"\"", Q3 + "\n\\u0001\n\"\"" + Q3},
    {"ControlLineFeedQuotesFirst", "\"\"\"\n\x01", Q3 + "\n\"\"\\\"\n\\u0001" + Q3},
    {"BothTripleRunsWithLineFeed", "'''\n\"\"\"\"", Q3 + "\n'''\n\"\"\\\"\"" + Q3},
    {"SixQuotesWithBackslash", "x\\\n'''\"\"\"\"\"\"", Q3 + "\nx\\\\\n'''\"\"\\\"\"\"\\\"" + Q3},
};

class WriteString : public ::testing::TestWithParam<StringCase> {};

TEST_P(WriteString, TakesThePlainestFormAndReadsBackUnchanged) {
  const StringCase& c = GetParam();
  // Checks the chosen form directly; the rest of the test shows that the file writer uses the same
  // form in each string field.
  EXPECT_EQ(toml_io::string_value(c.value), c.written);

  // The value in every string field and in both layouts of `services`.
  const std::vector<Profile> profiles = {
      make_profile(c.value, c.value, 22, c.value, {c.value}, true, c.value, false),
      make_profile("plain", "h", 1, "u", {"ssh", c.value}),
  };
  // The first profile has the value as its only service, which gives the one-line layout; the
  // second has it as the last of two, which gives the one-per-line layout.
  test::TempDir dir;
  const auto path = dir / "profiles.toml";
  ASSERT_TRUE(write_profiles_file(path, profiles).has_value());

  const std::string text = test::read_text(path);
  // name and host are neighbouring lines, so one search covers both. For the value it's it looks
  // for name = "it's" followed directly by host = "it's".
  EXPECT_NE(text.find("\nname = " + c.written + "\nhost = " + c.written + "\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\nservices = [" + c.written + "]\n"), std::string::npos) << text;
  // The closing bracket in the pattern ties the match to the last entry of the second profile's
  // list, with its indent and trailing comma.
  EXPECT_NE(text.find("\n    " + c.written + ",\n]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nmcp_user = " + c.written + "\n"), std::string::npos) << text;

  // tomllib decides independently what the written string means.
  const auto document = test::read_with_tomllib(path);
  // Checked before the indexing below, so that a document without the key ends the test here and
  // is printed.
  ASSERT_TRUE(document.contains("profile")) << document.dump();
  // Compared on its own as well as in the full check below, so that a failure prints the written
  // text beside the value.
  EXPECT_EQ(document["profile"][0]["name"], c.value) << text;
  test::expect_document_holds(document, profiles);
  auto parsed = parse_profiles(path);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(*parsed, profiles);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteString, ::testing::ValuesIn(kStringCases),
                         [](const auto& instance) { return instance.param.label; });

// ---------------------------------------------------------------------------------------
// The rewrite through profiles.toml.tmp.

TEST(WriteProfilesFile, ReplacesAStaleLeftoverWithoutFollowingIt) {
  // Runs the same write over two kinds of leftover from an earlier run. Opening the temporary name
  // as it stands would write through a link into the file it points to, so the leftover has to be
  // replaced, not reused.
  struct Leftover {
    std::string label;
    bool link;  // a link to a file outside, rather than a plain file
  };
  for (const Leftover& leftover : {Leftover{"plain file", false}, Leftover{"link", true}}) {
    SCOPED_TRACE(leftover.label);
    test::TempDir dir;
    const auto path = dir / "profiles.toml";
    const auto temporary = dir / "profiles.toml.tmp";
    const auto outside = dir / "outside.txt";
    // A marker: it must still read the same after the write, which fails if the link was followed.
    test::write_text(outside, "keep me\n");
    if (leftover.link) {
      fs::create_symlink(outside, temporary);
    } else {
      // Not valid TOML, and any byte of it surviving in the result would break the exact
      // comparison below.
      test::write_text(temporary, "[[profile]\nhalf-written");
    }

    auto written = write_profiles_file(path, {kWeb});
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(test::read_text(path), render_profiles({kWeb}));
    // symlink_status looks at the name itself, whereas a plain exists would follow a link and
    // judge its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
    EXPECT_EQ(test::read_text(outside), "keep me\n");
    // A rename moves a link as a link, so a leftover link that was kept would end up as
    // profiles.toml.
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(mode_of(path), 0600u);
  }
}

TEST(WriteProfilesFile, ReplacesAnOpenFileWithAPrivateOne) {
  test::TempDir dir;
  const auto path = dir / "profiles.toml";
  test::write_text(path, "profile = []\n");
  // Set explicitly, so that the starting mode does not depend on the umask. Opening an existing
  // file for writing keeps its mode, so a rewrite in place would leave 0644.
  fs::permissions(path, fs::perms(0644));

  ASSERT_TRUE(write_profiles_file(path, {kWeb, kDb}).has_value());
  EXPECT_EQ(mode_of(path), 0600u);
  expect_reads_back(path, {kWeb, kDb});
}

// A directory stands where the file should go. A regular file cannot be renamed over a directory,
// so the failure comes at the last step, once the temporary has been written.
TEST(WriteProfilesFile, FailedRenameLeavesTargetAndNoTemporary) {
  test::TempDir dir;
  const auto path = dir / "profiles.toml";
  fs::create_directory(path);
  // Makes the directory non-empty, and shows afterwards that its content was left alone.
  test::write_text(path / "inside", "x");

  auto written = write_profiles_file(path, {kWeb});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(test::read_text(path / "inside"), "x");
  // The failed write has to clean up its own temporary.
  EXPECT_FALSE(fs::exists(dir / "profiles.toml.tmp"));
}

TEST(WriteProfilesFile, MissingFolderIsIoAndIsNotCreated) {
  test::TempDir dir;
  // The parent folder does not exist, so the temporary beside the target cannot be created either.
  const auto path = dir / "absent" / "profiles.toml";

  auto written = write_profiles_file(path, {kWeb});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), ErrorKind::Io);
  // The system's own reason has to reach the message, not just the Io kind.
  EXPECT_NE(written.error().message().find("No such file or directory"), std::string::npos)
      << written.error().message();
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

// ---------------------------------------------------------------------------------------
// ProfileStore::update: read, edit, write, under one lock.

// A hand-edited file: a byte-order mark, CRLF line endings, comments and unknown keys.
const std::string kHandEdited =
    "\xEF\xBB\xBF# my servers\r\nversion = 2\r\n\r\n[[profile]]\r\nname = \"web\"\r\n"
    "user = \"root\"\r\nport = 22\r\nhost = \"web.example.com\"\r\nnote = \"old box\"\r\n";

// The edit changes its list and then refuses. The list is only a copy in memory, so nothing of the
// change may reach the disk.
TEST(ProfileStoreUpdate, EditErrorLeavesTheFileByteIdentical) {
  test::TempDir dir;
  const auto path = dir / "profiles.toml";
  test::write_text(path, kHandEdited);

  auto updated = ProfileStore::update(path, [](std::vector<Profile>& list) -> Result<void> {
    // Clears and refills the list before failing, so that a write done in spite of the error would
    // plainly show.
    list.clear();
    list.push_back(kDb);
    return fail(AppError::invalid_profile("name taken"));
  });
  ASSERT_FALSE(updated.has_value());
  // The whole error is compared, not just its kind: update hands the edit's own error back
  // unchanged.
  EXPECT_EQ(updated.error(), AppError::invalid_profile("name taken"));
  // The byte-order mark, CRLF endings, comment and unknown keys are all still there, which also
  // rules out a rewrite with the same profiles.
  EXPECT_EQ(test::read_text(path), kHandEdited);
  EXPECT_FALSE(fs::exists(dir / "profiles.toml.tmp"));
}

TEST(ProfileStoreUpdate, CorruptFileIsNeitherEditedNorOverwritten) {
  test::TempDir dir;
  const auto path = dir / "profiles.toml";
  // Valid TOML, but the profile lacks host, port and user, so it is the reading of the fields that
  // refuses it, not the syntax.
  const std::string corrupt = "[[profile]]\nname = \"web\"\n";
  test::write_text(path, corrupt);

  // Records whether the edit was called. The edit itself reports success, so only the failed read
  // can stop the write.
  bool edited = false;
  auto updated = ProfileStore::update(path, [&](std::vector<Profile>&) -> Result<void> {
    edited = true;
    return {};
  });
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().kind(), ErrorKind::ProfilesCorrupt);
  EXPECT_FALSE(edited);
  EXPECT_EQ(test::read_text(path), corrupt);
}

// The file is read leniently and written strictly: keys in another order, a missing services list
// and missing flags still give kWeb, and the rewrite keeps only what a Profile holds.
TEST(ProfileStoreUpdate, RewritesAHandEditedFileInTheWrittenLayout) {
  test::TempDir dir;
  const auto path = dir / "profiles.toml";
  test::write_text(path, kHandEdited);

  auto updated = ProfileStore::update(path, [](std::vector<Profile>& list) -> Result<void> {
    list.push_back(kDb);
    return {};
  });
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  // The result is the list after the edit. The outer parentheses are needed because the macro
  // would otherwise split its arguments at the comma inside the braces.
  EXPECT_EQ(*updated, (std::vector<Profile>{kWeb, kDb}));
  // No mark, no carriage return, no comment or unknown key survives.
  EXPECT_EQ(test::read_text(path), render_profiles({kWeb, kDb}));
  expect_reads_back(path, {kWeb, kDb});
}

// Eight threads add four profiles each, 32 in all, to a file that starts with one, so 33 must
// remain. If the lock did not cover the read as well as the write, two threads could read the same
// list and the later write would drop the earlier addition.
TEST(ProfileStoreUpdate, ConcurrentAdditionsAllSurvive) {
  constexpr int kThreads = 8;
  constexpr int kEach = 4;
  test::TempDir dir;
  const auto path = dir / "profiles.toml";
  ASSERT_TRUE(write_profiles_file(path, {kWeb}).has_value());

  // Holds each thread until all have arrived, so that their updates overlap instead of running one
  // after another as the threads are created. The count must equal the number of threads or they
  // wait forever.
  std::latch start{kThreads};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it; the rest is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        // Unique for each addition, such as t3-2, so a lost one can be told by name.
        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto updated = ProfileStore::update(path, [&](std::vector<Profile>& list) -> Result<void> {
          list.push_back(make_profile(name, "h", 22, "u"));
          return {};
        });
        // The returned list must end with this thread's own profile: it is the list as this update
        // left it, not one that another thread has since extended.
        if (!updated || updated->back().name != name) ++failures;
      }
    });
  }
  // Joined before the counter and the file are read, so that both are final.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  auto list = parse_profiles(path);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  // A multiset ignores the order, which varies with the scheduling, yet still counts repeats, so a
  // profile added twice fails too.
  std::multiset<std::string> names;
  for (const auto& p : *list) names.insert(p.name);
  std::multiset<std::string> expected = {"web"};
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i)
      expected.insert("t" + std::to_string(t) + "-" + std::to_string(i));
  }
  EXPECT_EQ(names, expected);
  // It was in the file first and each edit appends, so it stays in front whatever order the
  // threads ran in.
  EXPECT_EQ(list->front(), kWeb);
  EXPECT_FALSE(fs::exists(dir / "profiles.toml.tmp"));
}

}  // namespace
}  // namespace brivex::profiles
