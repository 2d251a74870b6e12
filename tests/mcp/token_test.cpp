#include "mcp/token.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/fs.hpp"
#include "support/temp_dir.hpp"

namespace brivex::mcp {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::read_text;
using test::TempDir;
using test::write_text;

constexpr std::string_view kToken = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_aBcDe";
static_assert(kToken.size() == kTokenLength);

std::string with(std::string_view before, std::string_view after) {
  return std::string{before} + std::string{kToken} + std::string{after};
}

// --- the token file ---------------------------------------------------------------------

TEST(TokenFile, MissingFileGetsANewTokenThatLaterReadsKeep) {
  TempDir dir;
  const auto path = dir / "mcp-token";

  auto created = read_or_create_token(path);
  ASSERT_TRUE(created) << created.error().debug();
  EXPECT_TRUE(is_valid_token(*created)) << "a fresh token must be 43 URL-safe characters";
  EXPECT_EQ(read_text(path), *created) << "the file holds the 43 characters and nothing else";
  EXPECT_EQ(mode_of(path), 0600u);

  auto again = read_or_create_token(path);
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(*again, *created);
}

TEST(TokenFile, GeneratedTokensAreUrlSafeAndDiffer) {
  TempDir dir;
  std::set<std::string> seen;
  for (int i = 0; i < 32; ++i) {
    auto token = generate_token(dir / "mcp-token");
    ASSERT_TRUE(token) << token.error().debug();
    ASSERT_TRUE(is_valid_token(*token)) << "not of the token alphabet: length " << token->size();
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 32u);
}

TEST(TokenFile, ValidTokenInsideWhiteSpaceIsKeptAndTheFileLeftAsItIs) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"line break", with("", "\n")},
      {"CR LF", with("", "\r\n")},
      {"spaces and tabs", with("  \t", " \t ")},
      {"no-break space and ideographic space", with("\u00A0", "\u3000")},
      {"line and paragraph separators", with("\u2028", "\u2029\n")},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    const auto path = dir / "mcp-token";
    write_text(path, content);
    auto token = read_or_create_token(path);
    ASSERT_TRUE(token) << token.error().debug();
    EXPECT_EQ(*token, kToken);
    EXPECT_EQ(read_text(path), content);
  }
}

TEST(TokenFile, InvalidContentIsReplacedByANewPrivateToken) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"only white space", " \n\t"},
      {"42 characters", std::string{kToken.substr(1)}},
      {"44 characters", with("", "A")},
      {"plus sign", "+" + std::string{kToken.substr(1)}},
      {"slash", std::string{kToken.substr(1)} + "/"},
      {"equals sign", std::string{kToken.substr(0, 42)} + "="},
      {"white space inside",
       std::string{kToken.substr(0, 20)} + " " + std::string{kToken.substr(21)}},
      {"byte-order mark", with("\xEF\xBB\xBF", "")},
      {"another format", with("Bearer ", "")},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    const auto path = dir / "mcp-token";
    write_text(path, content);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

    auto token = read_or_create_token(path);
    ASSERT_TRUE(token) << token.error().debug();
    EXPECT_TRUE(is_valid_token(*token));
    EXPECT_NE(*token, kToken);
    EXPECT_EQ(read_text(path), *token);
    EXPECT_EQ(mode_of(path), 0600u) << "the new token must not inherit the old file's mode";
  }
}

TEST(TokenFile, UnreadableFileIsReportedWithTheSystemTextAndLeftAlone) {
  TempDir dir;
  write_text(dir / "plain", "x");
  const std::string not_utf8 = with("\xFF\xFE", "");
  write_text(dir / "latin1", not_utf8);
  fs::create_directory(dir / "folder");

  const std::vector<std::tuple<const char*, fs::path, std::string>> cases = {
      {"not UTF-8", dir / "latin1", "stream did not contain valid UTF-8"},
      {"a folder", dir / "folder", errno_text(EISDIR)},
      {"below a plain file", dir / "plain" / "mcp-token", errno_text(ENOTDIR)},
  };
  for (const auto& [name, path, text] : cases) {
    SCOPED_TRACE(name);
    auto token = read_or_create_token(path);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error(), AppError::io(text)) << token.error().debug();
  }
  EXPECT_EQ(read_text(dir / "latin1"), not_utf8);
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
  EXPECT_TRUE(fs::is_empty(dir / "folder"));
}

// The token is the endpoint's only key: a file that others may read is made private again,
// and a link, wherever it points, is not read through.
TEST(TokenFile, AFileOthersMayReadIsMadePrivateAndALinkIsRefused) {
  TempDir dir;
  const auto open_file = dir / "mcp-token";
  write_text(open_file, kToken);
  ASSERT_EQ(::chmod(open_file.c_str(), 0644), 0);
  auto token = read_or_create_token(open_file);
  ASSERT_TRUE(token) << token.error().debug();
  EXPECT_EQ(*token, kToken);
  EXPECT_EQ(mode_of(open_file), 0600U);
  EXPECT_EQ(read_text(open_file), kToken);

  const auto elsewhere = dir / "elsewhere";
  write_text(elsewhere, with("", "\n"));
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0644), 0);
  const auto link = dir / "linked" / "mcp-token";
  fs::create_directory(link.parent_path());
  fs::create_symlink(elsewhere, link);
  auto linked = read_or_create_token(link);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), AppError::io(errno_text(ELOOP))) << linked.error().debug();
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_text(elsewhere), with("", "\n"));
  EXPECT_EQ(mode_of(elsewhere), 0644U);
}

TEST(TokenFile, FailedWriteGivesTheWritersError) {
  TempDir dir;
  const auto path = dir / "missing" / "mcp-token";
  auto token = read_or_create_token(path);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), AppError::io(errno_text(ENOENT))) << token.error().debug();
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(TokenFile, FailingRandomSourceGivesUnexpectedSituationAndKeepsTheFile) {
  TempDir dir;
  const auto path = dir / "mcp-token";
  write_text(path, kToken);
  auto token = generate_token(path, [](std::span<std::uint8_t>) noexcept { return false; });
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), AppError::io("unexpected situation"));
  EXPECT_EQ(read_text(path), kToken);
}

// --- the token slot ---------------------------------------------------------------------

TEST(TokenSlot, StartsEmptyAndReadersSeeOnlyWholeTokens) {
  TokenSlot slot;
  EXPECT_EQ(slot.get(), "");

  const std::string first{kToken};
  const std::string second(kTokenLength, 'z');
  slot.set(first);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const auto seen = slot.get();
        if (seen != first && seen != second) torn.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 10000; ++i) slot.set(i % 2 == 0 ? second : first);
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(slot.get(), first);
}

// --- the request gate -------------------------------------------------------------------

using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string kBearer = with("Bearer ", "");
const std::string kHost = "127.0.0.1:47615";

struct GateCase {
  const char* name;
  std::string target;
  Headers headers;
  GateDecision expected;
  std::string token{kToken};
};

GateDecision decide(const GateCase& c) {
  std::vector<HeaderField> fields;
  for (const auto& [name, value] : c.headers) fields.push_back({name, value});
  return gate_request(c.token, {c.target, fields});
}

void expect_decisions(const std::vector<GateCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<unsigned>(decide(c)), static_cast<unsigned>(c.expected));
  }
}

TEST(Gate, TheExactBearerValueFromTheOwnHostPasses) {
  using enum GateDecision;
  expect_decisions({
      {"127.0.0.1", "/mcp", {{"Host", kHost}, {"Authorization", kBearer}}, Pass},
      {"localhost", "/mcp", {{"Host", "localhost:47615"}, {"Authorization", kBearer}}, Pass},
      {"localhost in capitals",
       "/mcp",
       {{"Host", "LocalHost:47615"}, {"Authorization", kBearer}},
       Pass},
      {"IPv6 loopback", "/mcp", {{"Host", "[::1]:47615"}, {"Authorization", kBearer}}, Pass},
      {"header names in any case",
       "/mcp",
       {{"host", kHost}, {"AUTHORIZATION", kBearer}, {"content-length", "2"}},
       Pass},
      {"query after the path",
       "/mcp?session=1",
       {{"Host", kHost}, {"Authorization", kBearer}},
       Pass},
      {"other headers around",
       "/mcp",
       {{"Accept", "application/json, text/event-stream"},
        {"Host", kHost},
        {"Mcp-Session-Id", "abc"},
        {"Authorization", kBearer},
        {"Content-Type", "application/json"}},
       Pass},
  });
}

// A client through a forwarded port (ssh -L, a container's published port) names that port:
// only the host name keeps a rebinding page out.
TEST(Gate, TheOwnHostNamePassesWithAnyPortOrNone) {
  using enum GateDecision;
  std::vector<GateCase> cases;
  for (const std::string host :
       {"127.0.0.1:47616", "127.0.0.1:1", "127.0.0.1", "localhost", "LOCALHOST:8080",
        "localhost:", "localhost:08080", "localhost:65535", "[::1]", "[::1]:80", "[::1]:"}) {
    cases.push_back({"", "/mcp", {{"Host", host}, {"Authorization", kBearer}}, Pass});
  }
  for (auto& c : cases) c.name = c.headers.front().second.c_str();
  expect_decisions(cases);
}

TEST(Gate, AnythingButOneExactBearerValueIsUnauthorized) {
  using enum GateDecision;
  const std::string token{kToken};
  auto auth = [](std::string value) { return Headers{{"Host", kHost}, {"Authorization", value}}; };
  expect_decisions({
      {"no Authorization", "/mcp", {{"Host", kHost}}, Unauthorized},
      {"word in lower case", "/mcp", auth("bearer " + token), Unauthorized},
      {"word in capitals", "/mcp", auth("BEARER " + token), Unauthorized},
      {"two spaces", "/mcp", auth("Bearer  " + token), Unauthorized},
      {"tab for the space", "/mcp", auth("Bearer\t" + token), Unauthorized},
      {"token alone", "/mcp", auth(token), Unauthorized},
      {"word alone", "/mcp", auth("Bearer "), Unauthorized},
      {"empty value", "/mcp", auth(""), Unauthorized},
      {"second space after the token", "/mcp", auth(kBearer + " "), Unauthorized},
      {"text after the token", "/mcp", auth(kBearer + "x"), Unauthorized},
      {"token cut short", "/mcp", auth(kBearer.substr(0, kBearer.size() - 1)), Unauthorized},
      {"wrong token of the same length", "/mcp", auth("Bearer " + std::string(43, 'A')),
       Unauthorized},
      {"last character wrong", "/mcp", auth(kBearer.substr(0, kBearer.size() - 1) + "f"),
       Unauthorized},
      {"another scheme", "/mcp", auth("Basic " + token), Unauthorized},
      {"two correct headers",
       "/mcp",
       {{"Host", kHost}, {"Authorization", kBearer}, {"Authorization", kBearer}},
       Unauthorized},
      {"two headers in different case",
       "/mcp",
       {{"Host", kHost}, {"authorization", kBearer}, {"Authorization", kBearer}},
       Unauthorized},
      {"correct and wrong header",
       "/mcp",
       {{"Host", kHost}, {"Authorization", "Bearer x"}, {"Authorization", kBearer}},
       Unauthorized},
      {"no token stored yet", "/mcp", auth("Bearer "), Unauthorized, ""},
      {"no token stored, no header", "/mcp", {{"Host", kHost}}, Unauthorized, ""},
  });
}

TEST(Gate, OriginAndForeignHostsAreForbiddenWhateverTheToken) {
  using enum GateDecision;
  auto host = [](std::string value) {
    return Headers{{"Host", std::move(value)}, {"Authorization", kBearer}};
  };
  expect_decisions({
      {"Origin with the right token",
       "/mcp",
       {{"Host", kHost}, {"Origin", "http://localhost:47615"}, {"Authorization", kBearer}},
       Forbidden},
      {"empty Origin",
       "/mcp",
       {{"Host", kHost}, {"Origin", ""}, {"Authorization", kBearer}},
       Forbidden},
      {"Origin in lower case, no token", "/", {{"Host", kHost}, {"origin", "null"}}, Forbidden},
      {"Origin before any token is stored",
       "/mcp",
       {{"Host", kHost}, {"Origin", "x"}},
       Forbidden,
       ""},
      {"rebinding name", "/mcp", host("evil.example:47615"), Forbidden},
      {"rebinding name, wrong token",
       "/mcp",
       {{"Host", "evil.example:47615"}, {"Authorization", "Bearer wrong"}},
       Forbidden},
      {"rebinding name, no token", "/mcp", {{"Host", "evil.example:47615"}}, Forbidden},
      {"rebinding name, other path", "/x", host("evil.example:47615"), Forbidden},
      {"other loopback address", "/mcp", host("127.0.0.2:47615"), Forbidden},
      {"IPv6 without brackets", "/mcp", host("::1:47615"), Forbidden},
      {"IPv6 unclosed", "/mcp", host("[::1:47615"), Forbidden},
      {"port past 65535", "/mcp", host("localhost:65536"), Forbidden},
      {"six digits of port", "/mcp", host("localhost:000080"), Forbidden},
      {"port with a letter", "/mcp", host("localhost:80a"), Forbidden},
      {"port with a sign", "/mcp", host("localhost:+80"), Forbidden},
      {"second colon", "/mcp", host("127.0.0.1:80:80"), Forbidden},
      {"IPv6 port without colon", "/mcp", host("[::1]80"), Forbidden},
      {"trailing dot", "/mcp", host("localhost.:47615"), Forbidden},
      {"name with a suffix", "/mcp", host("localhost.evil.example:47615"), Forbidden},
      {"user part", "/mcp", host("evil@localhost:47615"), Forbidden},
      {"empty Host", "/mcp", host(""), Forbidden},
      {"no Host", "/mcp", {{"Authorization", kBearer}}, Forbidden},
      {"two Host headers",
       "/mcp",
       {{"Host", kHost}, {"Host", kHost}, {"Authorization", kBearer}},
       Forbidden},
  });
}

TEST(Gate, OtherPathsAreNotFoundOnlyWithAValidToken) {
  using enum GateDecision;
  const Headers good = {{"Host", kHost}, {"Authorization", kBearer}};
  const Headers none = {{"Host", kHost}};
  expect_decisions({
      {"root", "/", good, NotFound},
      {"root without token", "/", none, Unauthorized},
      {"trailing slash", "/mcp/", good, NotFound},
      {"trailing slash without token", "/mcp/", none, Unauthorized},
      {"other case", "/MCP", good, NotFound},
      {"longer name", "/mcpx", good, NotFound},
      {"below", "/mcp/x", good, NotFound},
      {"empty target", "", good, NotFound},
      {"absolute form", "http://127.0.0.1:47615/mcp", good, NotFound},
      {"asterisk form", "*", good, NotFound},
  });
}

TEST(Gate, BodySizeIsDecidedFromContentLengthAfterTheOtherChecks) {
  using enum GateDecision;
  auto sized = [](std::vector<std::pair<std::string, std::string>> extra) {
    Headers headers = {{"Host", kHost}, {"Authorization", kBearer}};
    for (auto& field : extra) headers.push_back(std::move(field));
    return headers;
  };
  expect_decisions({
      {"no body", "/mcp", sized({}), Pass},
      {"zero", "/mcp", sized({{"Content-Length", "0"}}), Pass},
      {"exactly 4 MiB", "/mcp", sized({{"Content-Length", "4194304"}}), Pass},
      {"4 MiB with leading zeros", "/mcp", sized({{"Content-Length", "0004194304"}}), Pass},
      {"one byte over", "/mcp", sized({{"Content-Length", "4194305"}}), PayloadTooLarge},
      {"eight digits", "/mcp", sized({{"Content-Length", "10000000"}}), PayloadTooLarge},
      {"beyond 64 bits", "/mcp", sized({{"Content-Length", "184467440737095516160"}}),
       PayloadTooLarge},
      {"chunked", "/mcp", sized({{"Transfer-Encoding", "chunked"}}), LengthRequired},
      {"chunked with a length", "/mcp",
       sized({{"Content-Length", "10"}, {"transfer-encoding", "chunked"}}), LengthRequired},
      {"not a number", "/mcp", sized({{"Content-Length", "ten"}}), BadRequest},
      {"empty", "/mcp", sized({{"Content-Length", ""}}), BadRequest},
      {"negative", "/mcp", sized({{"Content-Length", "-1"}}), BadRequest},
      {"plus sign", "/mcp", sized({{"Content-Length", "+1"}}), BadRequest},
      {"list", "/mcp", sized({{"Content-Length", "10, 10"}}), BadRequest},
      {"two headers", "/mcp", sized({{"Content-Length", "10"}, {"Content-Length", "10"}}),
       BadRequest},
      // The size says nothing before the token and the route have been checked.
      {"too large without token",
       "/mcp",
       {{"Host", kHost}, {"Content-Length", "99999999"}},
       Unauthorized},
      {"chunked without token",
       "/mcp",
       {{"Host", kHost}, {"Transfer-Encoding", "chunked"}},
       Unauthorized},
      {"too large to another path", "/x", sized({{"Content-Length", "99999999"}}), NotFound},
      {"too large from a foreign host",
       "/mcp",
       {{"Host", "evil.example:47615"}, {"Content-Length", "99999999"}},
       Forbidden},
  });
}

TEST(Gate, MiddlewareChecksAgainstTheSlotsCurrentToken) {
  TokenSlot slot;
  const std::vector<HeaderField> headers = {{"Host", kHost}, {"Authorization", kBearer}};
  const GateRequest request{"/mcp", headers};

  EXPECT_EQ(require_bearer_token(slot, request), GateDecision::Unauthorized);
  slot.set(std::string{kToken});
  EXPECT_EQ(require_bearer_token(slot, request), GateDecision::Pass);
  slot.set(std::string(kTokenLength, 'q'));
  EXPECT_EQ(require_bearer_token(slot, request), GateDecision::Unauthorized)
      << "a client still using the old token is refused at once";
}

}  // namespace
}  // namespace brivex::mcp
