/*
 * Pins how host names are normalised, how known_hosts text is judged against a server key, and how
 * new lines are written back. A host goes through normalize_host, lookup_names turns it and the
 * port into the names to look for, and check_known_hosts compares the lines bearing those names
 * with the key. check_server_key runs that path from a file on disk, while known_hosts_line and
 * append_known_host produce text that the same reader must accept again. Most tests walk a table
 * of cases, with a trace naming the one that failed. The last test runs ssh-keygen, so that
 * program has to be installed.
 */
#include "ssh/known_hosts.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/fs.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace brivex::ssh {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::read_text;
using test::TempDir;
using test::write_text;

// Public halves of keys made once with ssh-keygen, as "algorithm base64".
const std::string kEdA =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIMbuZqbfmitrkVupWFL1ydzhyBi+3x90J4U8w9EXCbaj";
// Written out as a literal, so that the expected value does not come from
// PublicKey::fingerprint(), the code being checked. The form is base64 of the SHA-256 digest
// without the "=" padding.
const std::string kEdAFingerprint = "SHA256:mFI2gNeqWKkYamxzOzHvVZma4eWE/DBrQoW0cgpaQtQ";
// Same algorithm as kEdA but another key, so a mismatch between the two can come only from the key
// itself.
const std::string kEdB =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGLr5mU+Wl3enveW3N230TGwB7G6yi1T7SSyZMSV2QZ/";
// Kept apart from the algorithm name so that the tables can put the same blob behind names that do
// not fit it, such as rsa-sha2-256.
const std::string kRsaBase64 =
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQCugA8mCkAZimsIW9gX5H+6nb3SeKM0fZuQ28lnT3aRDcrhdXVECaq/"
    "L9xlF5OPkfw/MnHXrE4JCSSpM4eQv7Mo1aUO/8fjWfOytJWvf15lvHfsZDuNYfN8cXXnfxYPJuaHZxLeSAXVq9E359k5"
    "OzMGH0KfQqLQuYR8+UGwNVGujw==";
const std::string kRsa = "ssh-rsa " + kRsaBase64;
// Also used behind "ssh-ed25519" and "ssh-foo", where the name in the line disagrees with the one
// inside the blob.
const std::string kEcdsaBase64 =
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBCV4CM/tBVZOEIg1/arLUP9gyDmdFT6VqZC7H/"
    "gO1BetCn+sVMpQrKtbS90AjVoQpaZ3481TRI/Wlwlmvj0eq5c=";
const std::string kEcdsa = "ecdsa-sha2-nistp256 " + kEcdsaBase64;
// A host certificate of kEdA's key for example.org.
const std::string kEdACert =
    "ssh-ed25519-cert-v01@openssh.com "
    "AAAAIHNzaC1lZDI1NTE5LWNlcnQtdjAxQG9wZW5zc2guY29tAAAAICR0tNZ9BnyjSJOD4zPmHIv3dU6Jcco9lq3jm/"
    "C6LwnPAAAAIMbuZqbfmitrkVupWFL1ydzhyBi+3x90J4U8w9EXCbajAAAAAAAAAAAAAAACAAAABGhvc3QAAAAPAAAAC2V4"
    "YW1wbGUub3JnAAAAAAAAAAD//////////wAAAAAAAAAAAAAAAAAAADMAAAALc3NoLWVkMjU1MTkAAAAgC60Vx1srAvWJPp"
    "tCX7zoVz4ciGnMK58LxK+BXVjApNsAAABTAAAAC3NzaC1lZDI1NTE5AAAAQEHJkNPgRQ1xV3IQ3/oaLWAfGLf/"
    "qrRKnDfHZMQXH7Ts2ZA2Yd9iq/JiT/C2bU7nbT7WikTF/2+ZDaSuvdgy8wg=";

// "algorithm base64[ comment]" as a key; the text must be one.
PublicKey key_of(std::string_view text) {
  // Extraction splits on white space and stops after two fields, so a comment or the line feed at
  // the end of a .pub file is ignored.
  std::istringstream in{std::string(text)};
  std::string algorithm, base64;
  in >> algorithm >> base64;
  auto key = PublicKey::from_openssh(algorithm, base64);
  // ASSERT macros need a function returning void, so bad input throws instead; GoogleTest reports
  // the exception as a failure of the running test.
  if (!key) throw std::runtime_error("not a key: " + std::string(text) + ": " + key.error());
  return *key;
}

// Every refused host is expected to give this one error, whichever rule it broke.
AppError bad_host() { return AppError::known_hosts("Nombre de host no válido"); }

// The number counts from 1 and includes blank and comment lines, so it is the one a text editor
// shows.
AppError bad_line(int number) {
  return AppError::known_hosts("known_hosts tiene una línea no válida (línea " +
                               std::to_string(number) + ")");
}

// ---- Host names ----------------------------------------------------------------------

TEST(NormalizeHostTest, RefusesWhatCannotNameAHostAndLowersAsciiOnly) {
  // When `want` holds a value it is the normalised name, not just a sign that the host is valid.
  struct Case {
    const char* what;
    std::string host;
    std::optional<std::string> want;  // nullopt: refused
  };
  // The NUL case passes its length, 7 + 1 + 4 = 12 bytes; without it the string would end at the
  // NUL and the case would test plain "example". Control characters are tried from both ranges,
  // U+0000 to U+001F with U+007F, and U+0080 to U+009F, the latter as two-byte UTF-8.
  std::vector<Case> cases = {
      {"empty", "", std::nullopt},
      {"leading space", " example.org", std::nullopt},
      {"trailing space", "example.org ", std::nullopt},
      {"inner space", "exa mple.org", std::nullopt},
      {"tab", "example\t.org", std::nullopt},
      {"line feed at the end", "example.org\n", std::nullopt},
      {"U+00A0 no-break space", "example\xC2\xA0.org", std::nullopt},
      {"U+3000 ideographic space", "example\xE3\x80\x80.org", std::nullopt},
      {"U+2028 line separator", "example\xE2\x80\xA8.org", std::nullopt},
      {"U+0085 next line", "example\xC2\x85.org", std::nullopt},
      {"NUL", std::string("example\0.org", 12), std::nullopt},
      {"U+001B escape",
       "example"
       "\x1B"
       ".org",
       std::nullopt},
      {"U+007F delete",
       "example"
       "\x7F"
       ".org",
       std::nullopt},
      {"U+0080 control", "example\xC2\x80.org", std::nullopt},
      {"U+009F control", "example\xC2\x9F.org", std::nullopt},
      {"not UTF-8", "example\xFF.org", std::nullopt},
      {"truncated UTF-8 sequence", "example.or\xC3", std::nullopt},
      {"user part", "root@example.org", std::nullopt},
      {"IPv6 in brackets", "[::1]", std::nullopt},
      {"bracketed with a port", "[example.org]:22", std::nullopt},
      {"bare IPv6", "::1", "::1"},
      {"IPv4", "127.0.0.1", "127.0.0.1"},
      {"upper-case ASCII", "Server.EXAMPLE.org", "server.example.org"},
      {"non-ASCII letters untouched", "ÉCOLE.Fr", "École.fr"},
      {"Greek capitals untouched", "ΑΒΓ.EXAMPLE", "ΑΒΓ.example"},
      {"dashes, digits, underscore", "My_Host-01", "my_host-01"},
  };
  // Most of these have a meaning in a known_hosts line: the comma separates names, "#" opens a
  // comment, "|" a hashed name, "@" a marker, "!" negates, "*" and "?" are wildcards and brackets
  // enclose a host with its port. Each is put in the middle of the name, so the refusal cannot
  // depend on it coming first.
  for (char c : std::string_view(",#|[]*?@!")) {
    cases.push_back({"a forbidden character", std::string("exa") + c + "mple.org", std::nullopt});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": \"" + c.host + "\"");
    auto got = normalize_host(c.host);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().debug();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error(), bad_host());
      // The equality above compares two errors built alike; this also pins that message() returns
      // the text with nothing added.
      EXPECT_EQ(got.error().message(), "Nombre de host no válido");
    }
  }
}

TEST(NormalizeHostTest, LookupNamesAndPendingIds) {
  // Port 22 may be written either way in the file, so both names are looked up, the bare one
  // first. Any other port has the bracketed form only.
  EXPECT_EQ(lookup_names("example.org", 22),
            (std::vector<std::string>{"example.org", "[example.org]:22"}));
  EXPECT_EQ(lookup_names("example.org", 2222), std::vector<std::string>{"[example.org]:2222"});
  EXPECT_EQ(lookup_names("::1", 22), (std::vector<std::string>{"::1", "[::1]:22"}));
  // Port 0 gets no special treatment: it is simply not 22, so the bare name is left out.
  EXPECT_EQ(lookup_names("::1", 0), std::vector<std::string>{"[::1]:0"});

  // The id neither validates nor trims: it only folds ASCII letters.
  EXPECT_EQ(pending_key_id("Server.EXAMPLE", 22), "server.example:22");
  // "É" lies outside ASCII and stays, while "COLE" and "H" fold. 65535 is the largest port the
  // 16-bit type holds.
  EXPECT_EQ(pending_key_id(" ÉCOLE@Host ", 65535), " École@host :65535");
  EXPECT_EQ(pending_key_id("", 2222), ":2222");
}

// ---- Reading the file's text ---------------------------------------------------------

struct BadLine {
  int number;
};
using Want = std::variant<KnownHostsMatch, BadLine>;

constexpr auto kAccepted = KnownHostsMatch::Accepted;
// No line names the server, so nothing is known about its key.
constexpr auto kUnknown = KnownHostsMatch::Unknown;
// At least one line names the server, but none of those lines holds the key it presented.
constexpr auto kChanged = KnownHostsMatch::Changed;

// The members after `want` have defaults, so most cases stop there. Initialisation goes by
// position: a case that sets the port must spell out the host, and one that sets the server key
// must give both.
struct ReaderCase {
  const char* what;
  std::string text;
  Want want;
  std::string host = "example.org";  // as the profile stores it
  std::uint16_t port = 22;
  // The key the server presents, in the form key_of reads, as opposed to the keys listed in
  // `text`.
  std::string server = kEdA;
};

// Takes the same steps for each case as a real check: normalise the host, derive the names, then
// read the text. A failed ASSERT leaves this helper, so the remaining cases of that table are not
// run.
void run_reader_cases(const std::vector<ReaderCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto host = normalize_host(c.host);
    // Hosts in these tables have to be valid; a refusal here means the table is wrong, not the
    // reader.
    ASSERT_TRUE(host);
    auto got = check_known_hosts(c.text, lookup_names(*host, c.port), key_of(c.server));
    if (const auto* match = std::get_if<KnownHostsMatch>(&c.want)) {
      ASSERT_TRUE(got) << got.error().debug();
      EXPECT_EQ(*got, *match);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), bad_line(std::get<BadLine>(c.want).number));
    }
  }
}

TEST(CheckKnownHostsTest, LayoutOfTheFile) {
  // The byte-order mark is a literal of its own where "example" follows, because a hex escape
  // takes in all hex digits after it and would swallow the "e".
  run_reader_cases({
      {"empty text", "", kUnknown},
      {"only blank and comment lines", "\n  \n# example.org " + kEdA + "\n", kUnknown},
      {"one matching line", "example.org " + kEdA + "\n", kAccepted},
      {"last line without a line feed", "example.org " + kEdA, kAccepted},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "example.org " +
           kEdA + "\n",
       kAccepted},
      {"byte-order mark keeps the numbering", "\xEF\xBB\xBF# first\nexample.org ssh-ed25519\n",
       BadLine{2}},
      {"CRLF line ends", "other.org " + kEdB + "\r\nexample.org " + kEdA + "\r\n", kAccepted},
      {"white space before #", "  \t# a comment\n\xE3\x80\x80# another\nexample.org " + kEdA,
       kAccepted},
      {"a fourth field and more", "example.org " + kEdA + " root@example.org  2024\n", kAccepted},
      {"fields apart by runs of Unicode white space",
       "\t example.org \t\xC2\xA0 ssh-ed25519\xE3\x80\x80" +
           kEdA.substr(std::string("ssh-ed25519 ").size()) + "  \n",
       kAccepted},
      {"white-space-only lines count", " \t\n\xE2\x80\xA8\n\r\n|1|aGFzaA==|c2FsdA== " + kEdA + "\n",
       BadLine{4}},
  });
}

TEST(CheckKnownHostsTest, UnsupportedLinesAreInvalidWhereverTheyAre) {
  // The cut-off blob loses 8 base64 characters, which are 6 bytes. What is left still decodes, but
  // the key's length field promises 32 bytes and only 26 remain. The rsa-sha2 names stand for
  // signature algorithms; the blob of an RSA key calls itself ssh-rsa, so those lines disagree
  // with their own blob.
  run_reader_cases({
      {"@cert-authority marker", "@cert-authority *.example.org " + kEdA + "\n", BadLine{1}},
      {"@revoked marker", "@revoked example.org " + kEdA + "\n", BadLine{1}},
      {"hashed host", "|1|aGFzaA==|c2FsdA== " + kEdA + "\n", BadLine{1}},
      {"wildcard *", "*.example.org " + kEdA + "\n", BadLine{1}},
      {"wildcard ?", "example.or? " + kEdA + "\n", BadLine{1}},
      {"negation after the host", "example.org,!other.org " + kEdA + "\n", BadLine{1}},
      {"two fields", "example.org ssh-ed25519\n", BadLine{1}},
      {"one field", "example.org\n", BadLine{1}},
      {"RSA named rsa-sha2-256", "example.org rsa-sha2-256 " + kRsaBase64 + "\n", BadLine{1}},
      {"RSA named rsa-sha2-512", "example.org rsa-sha2-512 " + kRsaBase64 + "\n", BadLine{1}},
      {"name differs from the blob's", "example.org ssh-ed25519 " + kEcdsaBase64 + "\n",
       BadLine{1}},
      {"unknown algorithm", "example.org ssh-foo " + kEcdsaBase64 + "\n", BadLine{1}},
      {"malformed base64", "example.org ssh-ed25519 AAAA!!!!\n", BadLine{1}},
      {"cut-off blob", "example.org " + kEdA.substr(0, kEdA.size() - 8) + "\n", BadLine{1}},
      {"after a matching line, blank and comment lines counted",
       "example.org " + kEdA + "\n\n# note\n  \nother.org ssh-ed25519\n", BadLine{5}},
      {"for another host before a matching line",
       "# hosts\nother.org " + kEdB + "\n*.other.org " + kEdB + "\nexample.org " + kEdA + "\n",
       BadLine{3}},
      {"the first invalid line is the one reported",
       "example.org " + kEdA + "\n@revoked x " + kEdB + "\n|1|x|y " + kEdB + "\n", BadLine{2}},
      {"CRLF numbering", "# one\r\n\r\nexample.org ssh-ed25519\r\n", BadLine{3}},
  });
}

// The counterpart of the refused rsa-sha2 names: the same blob is valid under the name it carries
// inside.
TEST(CheckKnownHostsTest, ValidRsaLineNamedSshRsa) {
  run_reader_cases({
      {"ssh-rsa with the RSA server key", "example.org " + kRsa + "\n", kAccepted, "example.org",
       22, kRsa},
      {"ssh-rsa with an Ed25519 server key", "example.org " + kRsa + "\n", kChanged},
  });
}

// Names in the file are folded like the host, then compared byte by byte. "ÉCOLE.fr" becomes
// "École.fr", which is not "école.fr", so the host stays unknown; "éCOLE.fr" does become
// "école.fr" and matches. For port 2222 only "[example.org]:2222" is looked up, so neither the
// bare name nor "[example.org]:22" counts.
TEST(CheckKnownHostsTest, WhichLinesNameTheServer) {
  run_reader_cases({
      {"port 22, bare host", "example.org " + kEdA + "\n", kAccepted},
      {"port 22, [host]:22", "[example.org]:22 " + kEdA + "\n", kAccepted},
      {"port 2222, bare host", "example.org " + kEdA + "\n", kUnknown, "example.org", 2222},
      {"port 2222, [host]:22", "[example.org]:22 " + kEdA + "\n", kUnknown, "example.org", 2222},
      {"port 2222, [host]:2222", "[example.org]:2222 " + kEdA + "\n", kAccepted, "example.org",
       2222},
      {"port 2222, another key", "[example.org]:2222 " + kEdB + "\n", kChanged, "example.org",
       2222},
      {"other ASCII case in the file", "EXAMPLE.Org " + kEdA + "\n", kAccepted},
      {"other ASCII case in the profile", "example.org " + kEdA + "\n", kAccepted, "Example.ORG"},
      {"comma list", "alias.org,Example.ORG " + kEdA + "\n", kAccepted},
      {"comma list with the bracketed name", "other.org,[EXAMPLE.org]:22 " + kEdA + "\n",
       kAccepted},
      {"non-ASCII letters must be identical", "ÉCOLE.fr " + kEdA + "\n", kUnknown, "école.fr"},
      {"non-ASCII letters identical", "éCOLE.fr " + kEdA + "\n", kAccepted, "école.fr"},
      {"a longer name", "example.org.evil " + kEdA + "\n", kUnknown},
      {"a shorter name", "example.or " + kEdA + "\n", kUnknown},
      {"empty piece of a list", ",example.org, " + kEdA + "\n", kAccepted},
      {"bare IPv6 on port 22", "::1 " + kEdA + "\n", kAccepted, "::1"},
      {"bracketed IPv6 on port 2222", "[::1]:2222 " + kEdA + "\n", kAccepted, "::1", 2222},
      {"other hosts only", "other.org " + kEdA + "\n[example.org]:2222 " + kEdA + "\n", kUnknown},
  });
}

// One equal key among the host's lines is enough, wherever it stands; otherwise any line for the
// host makes the result Changed, even if its key is of another type. The certificate in the last
// case contains kEdA's key and still does not count as that key.
TEST(CheckKnownHostsTest, DecisionOverAllLinesOfTheHost) {
  run_reader_cases({
      {"RSA line, Ed25519 server key", "example.org " + kRsa + "\n", kChanged},
      {"ECDSA line, Ed25519 server key", "[example.org]:22 " + kEcdsa + "\n", kChanged},
      {"another Ed25519 key", "example.org " + kEdB + "\n", kChanged},
      {"two lines, the second matches", "example.org " + kEdB + "\n[example.org]:22 " + kEdA + "\n",
       kAccepted},
      {"two lines, the first matches", "example.org " + kEdA + "\nexample.org " + kRsa + "\n",
       kAccepted},
      {"the key under another host only", "other.org " + kEdA + "\nexample.org " + kEdB + "\n",
       kChanged},
      {"a certificate line never equals a plain key", "example.org " + kEdACert + "\n", kChanged},
  });
}

// The key types a connect asks for first: those of the lines that name the server, by the
// same names the check uses, each once; none when the check could not work either.
TEST(KnownKeyTypesTest, TheTypesOfTheLinesNamingTheServer) {
  TempDir dir;
  const auto file = dir / "known_hosts";
  struct Case {
    const char* what;
    std::string text;
    std::uint16_t port;
    std::vector<std::string> types;
  };
  // In the second case the lines give ecdsa, rsa, ed25519 and rsa again; the second rsa is dropped
  // and the first keeps its place. The comparison of vectors checks the order as well.
  const std::vector<Case> cases = {
      {"unknown host", "other.org " + kEdA + "\n", 22, {}},
      {"in the file's order, each once",
       "example.org " + kEcdsa + "\n[example.org]:22 " + kRsa + "\nEXAMPLE.org " + kEdB + "\n" +
           "example.org " + kRsa + "\n",
       22,
       {"ecdsa-sha2-nistp256", "ssh-rsa", "ssh-ed25519"}},
      {"another port's lines are not this one's", "example.org " + kEcdsa + "\n", 2222, {}},
      {"an invalid line anywhere", "example.org " + kEcdsa + "\nnonsense\n", 22, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(file, c.text);
    // The host is passed with a capital, so the function has to normalise it itself before looking
    // for lines.
    EXPECT_EQ(known_key_types("Example.org", c.port, file), c.types);
  }
  // Neither a missing file nor an unusable host is an error here; both give an empty list.
  EXPECT_EQ(known_key_types("example.org", 22, dir / "missing"), std::vector<std::string>{});
  EXPECT_EQ(known_key_types("bad host", 22, file), std::vector<std::string>{});
}

// ---- The whole check -----------------------------------------------------------------

class CheckServerKeyTest : public ::testing::Test {
 protected:
  // Declared before file_, whose initialiser uses it. GoogleTest builds a new fixture for each
  // test, so no two tests share these members.
  TempDir dir_;
  // Only a path: the file does not exist until a test writes it.
  fs::path file_ = dir_ / "known_hosts";
};

TEST_F(CheckServerKeyTest, MissingFileLeavesTheHostUnknownAndCreatesNothing) {
  const PublicKey server = key_of(kEdA);
  auto got = check_server_key("Example.org", 22, file_, server);
  // The result is one of HostKeyAccepted, HostKeyOutcome and AppError. get_if gives null for the
  // other two, so the ASSERT must come before the pointer is used.
  const auto* outcome = std::get_if<HostKeyOutcome>(&got);
  ASSERT_NE(outcome, nullptr);
  EXPECT_EQ(outcome->kind, HostKeyVerdict::Unknown);
  EXPECT_EQ(outcome->fingerprint, kEdAFingerprint);  // as ssh-keygen -l prints it
  EXPECT_EQ(outcome->key, server);
  // Checking only reads; adding the host is a separate call to append_known_host.
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(CheckServerKeyTest, AcceptedOrChangedFromTheFile) {
  // This single line serves three checks: the same key on port 2222 is accepted, another key there
  // is a change, and port 22 is not covered by it at all.
  write_text(file_, "[example.org]:2222 " + kEdA + "\n");
  EXPECT_TRUE(std::holds_alternative<HostKeyAccepted>(
      check_server_key("EXAMPLE.org", 2222, file_, key_of(kEdA))));

  const PublicKey other = key_of(kEcdsa);
  auto got = check_server_key("example.org", 2222, file_, other);
  const auto* outcome = std::get_if<HostKeyOutcome>(&got);
  ASSERT_NE(outcome, nullptr);
  EXPECT_EQ(outcome->kind, HostKeyVerdict::Changed);
  EXPECT_EQ(outcome->fingerprint, other.fingerprint());
  EXPECT_EQ(outcome->key, other);

  // Same host and same key, but the line is for port 2222, so the answer is Unknown and not
  // Changed.
  auto unknown = check_server_key("example.org", 22, file_, key_of(kEdA));
  ASSERT_TRUE(std::holds_alternative<HostKeyOutcome>(unknown));
  EXPECT_EQ(std::get<HostKeyOutcome>(unknown).kind, HostKeyVerdict::Unknown);
}

// When the check cannot be carried out the result is an AppError, not an outcome of kind Unknown,
// so a damaged or unreadable file is not taken for a new host. A missing file is the one that does
// count as Unknown.
TEST_F(CheckServerKeyTest, FailuresOfTheCheck) {
  const fs::path bad_utf8 = dir_ / "bad_utf8";
  // A lone E9 byte starts a three-byte UTF-8 sequence that never comes. It sits in the comment
  // field of a line that would match, which shows that the whole file must be UTF-8.
  write_text(bad_utf8, "example.org " + kEdA + " caf\xE9\n");
  const fs::path invalid = dir_ / "invalid";
  write_text(invalid, "example.org " + kEdA + "\n\n*.org " + kEdB + "\n");
  const fs::path good = dir_ / "good";
  write_text(good, "example.org " + kEdA + "\n");
  fs::create_directory(dir_ / "folder");

  struct Case {
    const char* what;
    std::string host;
    fs::path file;
    std::string server;
    AppError want;
  };
  // The second case has a certificate, a bad host and an invalid file at once and expects the
  // certificate error, which fixes that check as the first. A path below a regular file fails with
  // ENOTDIR and is not treated as a missing file.
  const std::vector<Case> cases = {
      {"host certificate", "example.org", good, kEdACert,
       AppError::known_hosts("El servidor presentó un certificado de host; Brivex no los admite.")},
      {"host certificate before a bad host", "root@example.org", invalid, kEdACert,
       AppError::known_hosts("El servidor presentó un certificado de host; Brivex no los admite.")},
      {"host with a user part", "root@example.org", good, kEdA, bad_host()},
      {"host with a trailing space", "example.org ", good, kEdA, bad_host()},
      {"IPv6 in brackets", "[::1]", good, kEdA, bad_host()},
      {"not UTF-8", "example.org", bad_utf8, kEdA,
       AppError::known_hosts("Error al leer known_hosts: stream did not contain valid UTF-8")},
      {"a folder", "example.org", dir_ / "folder", kEdA,
       AppError::known_hosts("Error al leer known_hosts: " + errno_text(EISDIR))},
      {"below a regular file", "example.org", good / "known_hosts", kEdA,
       AppError::known_hosts("Error al leer known_hosts: " + errno_text(ENOTDIR))},
      {"an invalid line after the match", "example.org", invalid, kEdA, bad_line(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = check_server_key(c.host, 22, c.file, key_of(c.server));
    ASSERT_TRUE(std::holds_alternative<AppError>(got));
    EXPECT_EQ(std::get<AppError>(got), c.want) << std::get<AppError>(got).debug();
  }
}

// ---- Writing -------------------------------------------------------------------------

TEST(KnownHostsLineTest, ExactBytes) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string key;
    std::string want;
  };
  // The host is written in its normalised form, bare for port 22 and in brackets with any other
  // port. The line has no comment field and ends in one line feed.
  const std::vector<Case> cases = {
      {"example.org", 22, kEdA, "example.org " + kEdA + "\n"},
      {"example.org", 2222, kEdA, "[example.org]:2222 " + kEdA + "\n"},
      {"Server.EXAMPLE.org", 22, kRsa, "server.example.org " + kRsa + "\n"},
      {"Server.EXAMPLE.org", 2222, kEcdsa, "[server.example.org]:2222 " + kEcdsa + "\n"},
      {"::1", 22, kEdA, "::1 " + kEdA + "\n"},
      {"::1", 8022, kEdA, "[::1]:8022 " + kEdA + "\n"},
      {"ÉCOLE.fr", 22, kEdA, "École.fr " + kEdA + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    auto line = known_hosts_line(c.host, c.port, key_of(c.key));
    ASSERT_TRUE(line) << line.error().debug();
    EXPECT_EQ(*line, c.want);
    // What is written is what the reader finds again.
    auto host = normalize_host(c.host);
    ASSERT_TRUE(host);
    auto found = check_known_hosts(*line, lookup_names(*host, c.port), key_of(c.key));
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, KnownHostsMatch::Accepted);
  }

  // The writer checks the host itself and returns the same error as normalize_host, so callers may
  // pass the name as typed.
  for (const char* host : {"", "root@example.org", "[::1]", " example.org"}) {
    SCOPED_TRACE(host);
    auto line = known_hosts_line(host, 22, key_of(kEdA));
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error(), bad_host());
  }
}

class AppendKnownHostTest : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path file_ = dir_ / "known_hosts";
  // A finished line with its line feed; append_known_host adds nothing after it.
  const std::string line_ = "example.org " + kEdA + "\n";
};

TEST_F(AppendKnownHostTest, LineFeedOnlyWhereTheFileLacksOne) {
  struct Case {
    const char* what;
    std::optional<std::string> before;  // nullopt: no file
    std::string after;
  };
  // A CR alone does not end a line. "# note\r" therefore gets a line feed before the new line,
  // which turns its end into CRLF.
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, line_},
      {"empty file", "", line_},
      {"ends in a line feed", "other.org " + kEdB + "\n", "other.org " + kEdB + "\n" + line_},
      {"no final line feed", "other.org " + kEdB, "other.org " + kEdB + "\n" + line_},
      {"ends in CR", "# note\r", "# note\r\n" + line_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing a file that is not there is no error, so the first round passes too.
    fs::remove(file_);
    if (c.before) write_text(file_, *c.before);
    ASSERT_TRUE(append_known_host(file_, line_));
    EXPECT_EQ(read_text(file_), c.after);
  }
}

TEST_F(AppendKnownHostTest, CreatesThePrivateFileAndItsFolders) {
  // Two folder levels are missing, and the mode of each is checked below, as both must be open to
  // the owner only.
  const fs::path file = dir_ / "data" / "brivex" / "known_hosts";
  ASSERT_TRUE(append_known_host(file, line_));
  EXPECT_EQ(read_text(file), line_);
  EXPECT_EQ(mode_of(file), 0600U);
  EXPECT_EQ(mode_of(dir_ / "data"), 0700U);
  EXPECT_EQ(mode_of(dir_ / "data" / "brivex"), 0700U);

  // A second append goes to the existing file and must keep the first line.
  ASSERT_TRUE(append_known_host(file, "[example.org]:2222 " + kEdB + "\n"));
  EXPECT_EQ(read_text(file), line_ + "[example.org]:2222 " + kEdB + "\n");
}

TEST_F(AppendKnownHostTest, FailuresLeaveTheFileAsItWas) {
  const std::string not_utf8 = "example.org " + kEdA + " caf\xE9";
  // Appending reads the old text first, so a file that is not UTF-8 is refused and its bytes must
  // stay as they are.
  write_text(file_, not_utf8);
  fs::create_directory(dir_ / "folder");
  const fs::path regular = dir_ / "regular";
  write_text(regular, "x");
  // Neither is there, so the read finds no file; the folder cannot be made.
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling_folder");
  // The link's target lies in a folder that does not exist, so writing through the link would
  // fail; the append after the table succeeds because it replaces the link.
  fs::create_symlink(dir_ / "missing" / "known_hosts", dir_ / "dangling_file");

  struct Case {
    const char* what;
    fs::path file;
    std::string want;
  };
  // The last case gives EEXIST because the name dangling_folder is taken by the link itself,
  // although following it leads nowhere.
  const std::vector<Case> cases = {
      {"not UTF-8", file_, "stream did not contain valid UTF-8"},
      {"a folder", dir_ / "folder", errno_text(EISDIR)},
      {"below a regular file", regular / "known_hosts", errno_text(ENOTDIR)},
      {"folder cannot be made", dir_ / "dangling_folder" / "known_hosts", errno_text(EEXIST)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto done = append_known_host(c.file, line_);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), AppError::known_hosts("Error al escribir known_hosts: " + c.want));
  }
  // Both files that stood in the way of an append are compared with their first contents.
  EXPECT_EQ(read_text(file_), not_utf8);
  EXPECT_EQ(read_text(regular), "x");
  // The file is replaced, never written through: a link in its place becomes the file, and
  // what it pointed to is not made.
  ASSERT_TRUE(append_known_host(dir_ / "dangling_file", line_));
  EXPECT_FALSE(fs::is_symlink(dir_ / "dangling_file"));
  EXPECT_EQ(read_text(dir_ / "dangling_file"), line_);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// Each append replaces the whole file, so two that overlapped without taking turns would each
// start from the same text and one would lose the other's line.
TEST_F(AppendKnownHostTest, ConcurrentAppendsKeepEveryLineWhole) {
  // The file starts without a final line feed, so the first append adds one; no other may.
  write_text(file_, "# trusted servers");
  const PublicKey key = key_of(kRsa);
  constexpr int kPerThread = 100;
  // A set, because the order in which the two threads' lines land is not fixed. It is filled
  // before the threads start, and they do not touch it.
  std::set<std::string> expected{"# trusted servers"};
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      auto line =
          known_hosts_line("host-" + std::to_string(t) + "-" + std::to_string(i), 2222, key);
      ASSERT_TRUE(line);
      // Drops the line feed, since getline below also returns lines without it.
      expected.insert(line->substr(0, line->size() - 1));
    }
  }
  auto worker = [&](int t) {
    for (int i = 0; i < kPerThread; ++i) {
      auto line =
          known_hosts_line("host-" + std::to_string(t) + "-" + std::to_string(i), 2222, key);
      // An ASSERT would only return from the worker; ADD_FAILURE records the failure and lets the
      // loop go on.
      if (!line || !append_known_host(file_, *line)) ADD_FAILURE() << "append " << t << "/" << i;
    }
  };
  std::thread a(worker, 0);
  std::thread b(worker, 1);
  // Both joins must come before the file is read, and before the locals that the worker captures
  // by reference go out of scope.
  a.join();
  b.join();

  const std::string text = read_text(file_);
  // Calling back() on an empty string is undefined, hence the ASSERT.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // 1 + 2 * 100 = 201 lines. The set comparison below cannot see a line written twice or a stray
  // blank line added to a duplicate, so the count is checked too.
  EXPECT_EQ(lines.size(), 1U + 2 * kPerThread);
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);

  auto found = check_known_hosts(text, lookup_names("host-1-57", 2222), key);
  ASSERT_TRUE(found) << found.error().debug();
  EXPECT_EQ(*found, KnownHostsMatch::Accepted);
}

// ---- Against OpenSSH's own reader ----------------------------------------------------

struct ProcessResult {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;
};

// Runs a program with `args` (no shell involved), collecting its standard output.
ProcessResult run_program(const std::vector<std::string>& args) {
  auto result = test::run_program_status(args);
  return {result.status, std::move(result.output)};
}

// ssh-keygen writes the private key to `name` and the public one to `name`.pub. It asks before
// overwriting, so `name` must be new in `dir`.
PublicKey generate_key(const fs::path& dir, const std::string& type, const std::string& name) {
  const fs::path file = dir / name;
  const ProcessResult made =
      run_program({"ssh-keygen", "-q", "-t", type, "-N", "", "-C", "", "-f", file.string()});
  // Also catches -1, the status of a run that did not exit normally.
  if (made.status != 0) throw std::runtime_error("ssh-keygen -t " + type + " failed");
  return key_of(read_text(fs::path(file.string() + ".pub")));
}

TEST(KnownHostsOpenSshTest, SshKeygenFindsTheWrittenLinesAndTheReaderAcceptsThem) {
  TempDir dir;
  // The folder "state" is not there yet; the first append makes it.
  const fs::path file = dir / "state" / "known_hosts";
  std::vector<PublicKey> keys;
  for (const char* type : {"ed25519", "rsa", "ecdsa"})
    keys.push_back(generate_key(dir.path(), type, std::string("id_") + type));
  for (const auto& key : keys) {
    // The pairs deduce the port as int, hence the cast below. Three keys for two hosts make six
    // lines, three for each host.
    for (auto [host, port] : {std::pair{"127.0.0.1", 2222}, std::pair{"Server.Example", 22}}) {
      auto line = known_hosts_line(host, static_cast<std::uint16_t>(port), key);
      ASSERT_TRUE(line);
      ASSERT_TRUE(append_known_host(file, *line));
    }
  }

  for (const char* name : {"[127.0.0.1]:2222", "server.example"}) {
    SCOPED_TRACE(name);
    // With -F, ssh-keygen exits with 0 when it finds the name and with 1 when it does not.
    const ProcessResult found = run_program({"ssh-keygen", "-F", name, "-f", file.string()});
    EXPECT_EQ(found.status, 0) << found.out;
    for (const auto& key : keys) {
      // Looks for the key's text inside the output rather than comparing the whole, because
      // ssh-keygen prints remarks of its own between the lines.
      EXPECT_NE(found.out.find(key.algorithm() + " " + key.base64()), std::string::npos)
          << key.algorithm() << "\n"
          << found.out;
    }
  }
  // A bare name is for port 22 only, and the bracketed one for its own port.
  for (const char* name : {"127.0.0.1", "[127.0.0.1]:22", "[server.example]:2222"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run_program({"ssh-keygen", "-F", name, "-f", file.string()}).status, 1);
  }

  const std::string text = read_text(file);
  // A fourth key, of a type the file already lists, so only the key bytes set it apart.
  const PublicKey stranger = generate_key(dir.path(), "ed25519", "stranger");
  for (auto [host, port] : {std::pair{"127.0.0.1", 2222}, std::pair{"server.example", 22}}) {
    // The hosts are given in lower case here, as normalize_host would return them, because
    // lookup_names is called directly.
    const auto names = lookup_names(host, static_cast<std::uint16_t>(port));
    for (const auto& key : keys) {
      // Every one of the three keys must be accepted, though for two of them the host's first line
      // holds a different key.
      auto got = check_known_hosts(text, names, key);
      ASSERT_TRUE(got) << got.error().debug();
      EXPECT_EQ(*got, KnownHostsMatch::Accepted) << host << " " << key.algorithm();
    }
    auto got = check_known_hosts(text, names, stranger);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, KnownHostsMatch::Changed) << host;
  }
  EXPECT_EQ(check_known_hosts(text, lookup_names("127.0.0.1", 22), keys[0]).value(),
            KnownHostsMatch::Unknown);
}

}  // namespace
}  // namespace brivex::ssh
