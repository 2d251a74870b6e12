#include "core/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/toml_io.hpp"
#include "support/temp_dir.hpp"
#include "support/toml_check.hpp"

namespace brivex {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

constexpr std::string_view kDamagedPrefix =
    "Error de entrada/salida: El archivo de ajustes está dañado: ";

class SettingsTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_ / "settings.toml"; }
  Result<McpSettings> load(std::string_view content) const {
    write_text(file(), content);
    return load_settings(file());
  }

  TempDir dir_;
};

TEST_F(SettingsTest, MissingFileGivesTheDefaults) {
  auto settings = load_settings(file());
  ASSERT_TRUE(settings) << settings.error().debug();
  EXPECT_FALSE(settings->enabled);
  EXPECT_EQ(settings->port, 47615);
}

TEST_F(SettingsTest, AcceptedDocuments) {
  struct Case {
    const char* what;
    std::string content;
    McpSettings expected;
  };
  const std::vector<Case> cases = {
      {"empty file", "", {false, 47615}},
      {"only the header", "[mcp]\n", {false, 47615}},
      {"as written", "[mcp]\nenabled = true\nport = 8080\n", {true, 8080}},
      {"one key missing", "[mcp]\nport = 1\n", {false, 1}},
      {"byte-order mark", "\xEF\xBB\xBF[mcp]\nenabled = true\nport = 9\n", {true, 9}},
      {"only a byte-order mark", "\xEF\xBB\xBF", {false, 47615}},
      {"port 0 is read as it is", "[mcp]\nport = 0\n", {false, 0}},
      {"highest port", "[mcp]\nport = 65535\n", {false, 65535}},
      {"other integer notations", "[mcp]\nport = 0xBA0F\n", {false, 47631}},
      {"underscores", "[mcp]\nport = 8_080\n", {false, 8080}},
      {"CRLF lines", "[mcp]\r\nenabled = true\r\nport = 22\r\n", {true, 22}},
      {"inline table", "mcp = { enabled = true, port = 2222 }\n", {true, 2222}},
      {"dotted keys", "mcp.enabled = true\nmcp.port = 7\n", {true, 7}},
      {"array form", "mcp = [true, 4000]\n", {true, 4000}},
      {"short array form", "mcp = [true]\n", {true, 47615}},
      {"empty array form", "mcp = []\n", {false, 47615}},
      {"extra keys and tables ignored",
       "title = 3\n[mcp]\nenabled = true\ncolor = \"red\"\nport = 5\n[mcp.sub]\nx = 1\n"
       "[other]\nport = \"not a port\"\n",
       {true, 5}},
      {"no mcp table at all", "[server]\nenabled = \"yes\"\n", {false, 47615}},
  };
  for (const auto& c : cases) {
    auto settings = load(c.content);
    ASSERT_TRUE(settings) << c.what << ": " << settings.error().debug();
    EXPECT_EQ(*settings, c.expected) << c.what;
  }
}

TEST_F(SettingsTest, DamagedDocumentsNameTheLineAndColumn) {
  struct Case {
    const char* what;
    std::string content;
    std::string position;  // "line L, column C"
    std::string detail;    // a part of the reader's description
  };
  const std::vector<Case> cases = {
      {"enabled holds a string", "[mcp]\nenabled = \"yes\"\n", "line 2, column 11",
       "invalid type: string \"yes\", expected a boolean"},
      {"port holds a string", "[mcp]\nport = \"x\"\n", "line 2, column 8",
       "invalid type: string \"x\", expected u16"},
      {"port above the range", "[mcp]\nport = 70000\n", "line 2, column 8",
       "invalid value: integer `70000`, expected u16"},
      {"negative port", "[mcp]\nport = -1\n", "line 2, column 8",
       "invalid value: integer `-1`, expected u16"},
      {"float port", "[mcp]\nport = 1.5\n", "line 2, column 8",
       "invalid type: floating point `1.5`, expected u16"},
      {"duplicate key", "[mcp]\nport = 1\nport = 2\n", "line 3, column 8", ""},
      {"two mcp sections", "[mcp]\nenabled = true\n[mcp]\nport = 1\n", "line 3, column 1",
       "cannot redefine existing table 'mcp'"},
      {"mcp not a table", "mcp = 5\n", "line 1, column 7",
       "invalid type: integer `5`, expected struct McpSettings"},
      {"mcp a string", "mcp = \"on\"\n", "line 1, column 7",
       "invalid type: string \"on\", expected struct McpSettings"},
      {"array form too long", "mcp = [true, 1, 2]\n", "line 1, column 7",
       "expected struct McpSettings with 2 elements"},
      {"array form of the wrong kinds", "mcp = [1, 2]\n", "line 1, column 8",
       "invalid type: integer `1`, expected a boolean"},
      {"inline table with a wrong kind", "mcp = { port = true }\n", "line 1, column 16",
       "invalid type: boolean `true`, expected u16"},
      {"after a byte-order mark", "\xEF\xBB\xBFmcp = 5\n", "line 1, column 7",
       "expected struct McpSettings"},
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF[mcp]\n", "line 1, column 1",
       "invalid byte-order mark"},
      {"port beyond 64 bits", "[mcp]\nport = 99999999999999999999\n", "line 2, column 28", ""},
      {"syntax error", "[mcp\nenabled = true\n", "line 1, column 5", ""},
      {"unterminated string", "[mcp]\nenabled = \"yes\n", "line 2, column 15", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto settings = load(c.content);
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error().kind(), ErrorKind::Io);
    const std::string message = settings.error().message();
    EXPECT_EQ(message.rfind(kDamagedPrefix, 0), 0U) << message;
    EXPECT_NE(message.find("TOML parse error at " + c.position), std::string::npos) << message;
    EXPECT_NE(message.find(c.detail), std::string::npos) << message;
  }
}

// `parts` bare keys joined by dots: a.a.a…
std::string dotted(std::size_t parts) {
  std::string key = "a";
  for (std::size_t i = 1; i < parts; ++i) key += ".a";
  return key;
}

// toml++ reads a key's parts into nested tables recursively: 50,000 of them (100 KB) exhaust
// a thread's stack. Deep documents are refused before the parser sees them; depths within
// the limit, and dots and brackets that are text, are read as ever.
TEST_F(SettingsTest, DocumentsNestedTooDeepAreRefusedBeforeTheyAreParsed) {
  const std::size_t limit = toml_io::kMaxNesting;
  struct Case {
    std::string what;
    std::string content;
    std::string position;  // "" when the document is read
  };
  const std::string deep_array = "x = " + std::string(200, '[') + std::string(200, ']') + "\n";
  std::string inline_tables = "x = ";
  for (int i = 0; i < 50; ++i) inline_tables += "{ " + dotted(3) + " = ";
  inline_tables += "1" + std::string(50, '}') + "\n";
  const std::vector<Case> cases = {
      {"a dotted key of 50,000 parts", dotted(50'000) + " = 1\n", "line 1, column 256"},
      {"a table header of 50,000 parts", "[" + dotted(50'000) + "]\n", "line 1, column 257"},
      {"an array of tables of 50,000 parts", "[mcp]\nport = 1\n[[" + dotted(50'000) + "]]\n",
       "line 3, column 256"},
      {"a dotted key under a deep header", "[" + dotted(100) + "]\n" + dotted(50) + " = 1\n",
       "line 2, column 56"},
      {"inline tables whose keys are dotted", inline_tables, "line 1, column 428"},
      {"arrays 200 deep", deep_array, "line 1, column 132"},
      {"a key at the limit", dotted(limit) + " = 1\n[mcp]\nport = 9\n", ""},
      {"a header at the limit", "[" + dotted(limit) + "]\n[mcp]\nport = 9\n", ""},
      {"dots and brackets in strings and comments",
       "[mcp]\nport = 9 # " + dotted(50'000) + "\nx = \"" + dotted(50'000) + "[[{\"\n\"" +
           dotted(50'000) + "\" = '''" + std::string(50'000, '[') + "'''\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto settings = load(c.content);
    if (c.position.empty()) {
      ASSERT_TRUE(settings) << settings.error().debug().substr(0, 400);
      EXPECT_EQ(settings->port, 9);
      continue;
    }
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error().kind(), ErrorKind::Io);
    const std::string message = settings.error().message();
    EXPECT_EQ(message.rfind(kDamagedPrefix, 0), 0U) << message.substr(0, 400);
    EXPECT_NE(message.find("TOML parse error at " + c.position + "\n"), std::string::npos)
        << message.substr(0, 400);
    EXPECT_NE(message.find("tables and arrays nest more than 128 levels deep"), std::string::npos)
        << message.substr(0, 400);
  }
}

TEST_F(SettingsTest, UnreadableFilesGiveTheBareSystemText) {
  write_text(file(), "[mcp]\nenabled = true # \xFF\xFE\n");
  auto invalid = load_settings(file());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), ErrorKind::Io);
  EXPECT_EQ(invalid.error().message(),
            "Error de entrada/salida: stream did not contain valid UTF-8");

  // A folder where the file should be is a read failure, not a missing file.
  const auto folder = dir_ / "folder.toml";
  std::filesystem::create_directory(folder);
  auto unreadable = load_settings(folder);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "Error de entrada/salida: Is a directory (os error 21)");
}

TEST_F(SettingsTest, RenderGivesExactlyThreeLines) {
  struct Case {
    McpSettings settings;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {{true, 47615}, "[mcp]\nenabled = true\nport = 47615\n"},
      {{false, 47615}, "[mcp]\nenabled = false\nport = 47615\n"},
      {{true, 0}, "[mcp]\nenabled = true\nport = 0\n"},
      {{false, 1}, "[mcp]\nenabled = false\nport = 1\n"},
      {{true, 65535}, "[mcp]\nenabled = true\nport = 65535\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_settings(c.settings), c.bytes);
}

TEST_F(SettingsTest, WrittenFilesReadBackEverywhere) {
  for (McpSettings settings :
       {McpSettings{true, 47615}, McpSettings{false, 47615}, McpSettings{true, 0},
        McpSettings{false, 65535}, McpSettings{true, 8080}}) {
    SCOPED_TRACE(render_settings(settings));
    ASSERT_TRUE(write_settings(file(), settings));
    EXPECT_EQ(read_text(file()), render_settings(settings));

    const nlohmann::json doc = test::read_with_tomllib(file());
    ASSERT_TRUE(doc.is_object()) << doc.dump();
    EXPECT_EQ(doc.size(), 1U) << doc.dump();
    const auto& mcp = doc.at("mcp");
    EXPECT_EQ(mcp.size(), 2U) << doc.dump();
    EXPECT_EQ(mcp.at("enabled"), nlohmann::json(settings.enabled));
    EXPECT_EQ(mcp.at("port"), nlohmann::json(settings.port));

    auto loaded = load_settings(file());
    ASSERT_TRUE(loaded) << loaded.error().debug();
    EXPECT_EQ(*loaded, settings);
  }
}

TEST_F(SettingsTest, WritingDropsWhatTheReaderIgnoredAndKeepsTheFilePrivate) {
  write_text(file(), "note = \"x\"\n[mcp]\nenabled = true\nextra = 1\nport = 1234\n[other]\n");
  ::chmod(file().c_str(), 0644);
  auto loaded = load_settings(file());
  ASSERT_TRUE(loaded) << loaded.error().debug();
  EXPECT_EQ(*loaded, (McpSettings{true, 1234}));

  ASSERT_TRUE(write_settings(file(), *loaded));
  EXPECT_EQ(read_text(file()), "[mcp]\nenabled = true\nport = 1234\n");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  // Nothing but the file itself is left in the folder.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"settings.toml"});
}

TEST_F(SettingsTest, WriteIntoAMissingFolderFails) {
  auto written = write_settings(dir_ / "missing" / "settings.toml", McpSettings{});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "Error de entrada/salida: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace brivex
