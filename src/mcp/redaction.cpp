#include "mcp/redaction.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fatal.hpp"
#include "core/unicode.hpp"
#include "mcp/token.hpp"

namespace brivex::mcp {
namespace {

constexpr std::string_view kKeyMarker = "[REDACTED PRIVATE KEY]";
constexpr std::string_view kValueMarker = "[REDACTED]";

// RE2's \s and \b know only ASCII, so the Unicode classes are spelled out. White_Space:
constexpr std::string_view kSpace = R"(\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A})"
                                    R"(\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
// Word characters (Alphabetic, marks, decimal digits, connector punctuation, join controls);
// Alphabetic is the letters, the letter numbers and the circled and squared Latin letters.
constexpr std::string_view kWord =
    R"(\p{L}\p{M}\p{Nd}\p{Pc}\p{Nl}\x{200C}\x{200D}\x{24B6}-\x{24E9})"
    R"(\x{1F130}-\x{1F149}\x{1F150}-\x{1F169}\x{1F170}-\x{1F189})";
// A secret's name: letters, digits and underscores around one of the words, where a hyphen
// may join a part that starts with a letter after the word (a kubeconfig's
// "client-key-data", not a PuTTY key file's "Key-File-3"); or a name that ends in "_PASS" or
// "_PWD" ("DB_PASS", "MYSQL_PWD"), which "PWD" and "OLDPWD" do not.
constexpr std::string_view kName =
    R"((?i:[A-Z0-9_]*(?:KEY|SECRET|TOKEN|PASSWORD|PASSWD|PSK)(?:[A-Z0-9_]|-[A-Z_])*)"
    R"(|[A-Z0-9_]*_(?:PASS|PWD)))";

// Credentials of a known form, after the rule sets of the common secret scanners. None of
// them reaches over a line end, so a line is redacted alone as it is within its text.
// An Authorization header's credential (RFC 6750's b64token, which covers Basic's base64),
// with the Bearer, Basic or Token scheme, also written as a JSON or YAML member; "$TOKEN" or
// "<token>" is no credential.
constexpr std::string_view kHeaderCredential =
    R"((?i:authorization)["']?[ \t]*[:=][ \t]*["']?)"
    R"((?i:bearer|basic|token)[ \t]+([A-Za-z0-9._~+/-]+=*))";
// A Cookie or Set-Cookie header's value, from its first name=value pair to the line's end
// (or a quote, where the header stands inside a quoted argument).
constexpr std::string_view kCookie = R"(\b(?i:cookie)[ \t]*:[ \t]*([^ \t\r\n"';=]+=[^\r\n"']*))";
// The password of a URL's user information (RFC 3986), any scheme; as in browsers, the last
// "@" before the host ends it.
constexpr std::string_view kUrlPassword =
    R"(://[A-Za-z0-9._~%!$&'()*+,;=@-]*:([A-Za-z0-9._~%!$&'()*+,;=@:-]+)@)";
constexpr std::string_view kAwsKeyId = R"(\b((?:AKIA|ASIA)[A-Z0-9]{16})\b)";
constexpr std::string_view kGitHubToken = R"(\b(gh[pousr]_[A-Za-z0-9]{36})\b)";
constexpr std::string_view kGitHubFineGrained = R"(\b(github_pat_[A-Za-z0-9_]{82})\b)";
// Also the newer routable form, which ends in "." and nine characters.
constexpr std::string_view kGitLabToken = R"(\b(glpat-[A-Za-z0-9_-]{20,}(?:\.[0-9a-z]{9}\b)?))";
constexpr std::string_view kSlackToken = R"(\b(xox[abpr]-[A-Za-z0-9-]{8,}))";
// The path of a Slack webhook's address is its secret.
constexpr std::string_view kSlackWebhook =
    R"(hooks\.slack\.com/(?:services|workflows|triggers)/([A-Za-z0-9_/+-]{20,}))";
// Stripe's live secret and restricted keys.
constexpr std::string_view kStripeKey = R"(\b([sr]k_live_[A-Za-z0-9]{10,}))";
// Google's API keys; the last character may be "-", so the end is spelled out.
constexpr std::string_view kGoogleApiKey = R"(\b(AIza[0-9A-Za-z_-]{35})(?:[^0-9A-Za-z_-]|$))";
constexpr std::string_view kAnthropicKey = R"(\b(sk-ant-[A-Za-z0-9_-]{20,}))";
constexpr std::string_view kNpmToken = R"(\b(npm_[A-Za-z0-9]{36})\b)";
// The "auth" member of a Docker client's configuration: base64 of user:password.
constexpr std::string_view kDockerAuth = R"re("auth"[ \t]*:[ \t]*"([A-Za-z0-9+/=]+)")re";
// The text of an XML element named for a secret (Maven's <password>, <db_token>); the name
// needs no KEY, which a property list's <key> uses for its names.
constexpr std::string_view kXmlSecret =
    R"(<(?i:[A-Za-z0-9_.:-]*(?:password|passwd|secret|token)[A-Za-z0-9_.-]*)>([^<\n]+)</)";
// A crypt(3) hash (MD5, bcrypt, SHA-256/512, yescrypt, …) as a field of a shadow or passwd
// line, or alone on its line as a hashing tool prints it.
constexpr std::string_view kCryptHash =
    R"((?:^|[:\n])!*(\$(?:1|2[abxy]|5|6|7|y|gy|md5|sha1|argon2(?:id|i|d)?)\$[./A-Za-z0-9$=,+-]+))"
    R"((?:[:\r\n]|$))";
// Header and payload are JSON objects, so both start "ey"; the signature may be empty.
constexpr std::string_view kJwt =
    R"(\b(ey[A-Za-z0-9_-]{17,}\.ey[A-Za-z0-9_-]{17,}\.(?:[A-Za-z0-9_-]+={0,2})?))";

// The MCP endpoint's own token has no prefix: it is taken only as a word of exactly its
// length, set off by white space, quotes, brackets or the punctuation that separates values
// (a colon, a full stop that ends a sentence), and holding both letter cases (as all but one
// in billions of tokens do). So a base64 text ("=", "+", "/"), an SSH key's fingerprint
// ("SHA256:"), a path, a file name (".log") or a name in one letter case is left alone.
constexpr std::string_view kTokenChars = "[A-Za-z0-9_-]";
constexpr std::string_view kTokenBefore = R"("'`([{<,;=:.)";
constexpr std::string_view kTokenAfter = R"("'`)\]}>,;&:\\)";
constexpr std::string_view kFingerprintLabel = "SHA256:";

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

// A password given on a command line, quoted or not: the value of an option named for it
// ("--password x", "--db-token 'x y'"; the "=" form is an assignment), and sshpass's "-p".
// A next option ("--password-stdin", "--password -") is no value.
std::string option_credential() {
  const std::string value = cat({R"(("[^"\n]*"|'[^'\n]*'|[^)", kSpace, R"("'-][^)", kSpace, "]*)"});
  return cat({"(?:^|[", kSpace,
              R"("'])--(?i:(?:[a-z0-9]+-)*(?:password|passwd|pass|token|secret))[ \t]+)", value,
              R"(|\bsshpass(?:[ \t]+-[A-Za-oq-z][^ \t\n]*)*[ \t]+-p[ \t]*("[^"\n]*"|'[^'\n]*'|[^)",
              kSpace, "]+)"});
}

// Credentials that only their line's command tells apart, each a search of its own so that
// the stretch of line between the command and the credential hides no other one: mysql's
// "-pSECRET" (the password glued to -p), and a .netrc's "password SECRET" after its machine
// or login, or alone on its line.
std::string mysql_password() {
  return cat({R"(\b(?:mysql|mysqldump|mysqladmin|mysqlimport|mysqlshow|mysqlcheck|mysqlpump)",
              R"(|mariadb|mariadb-dump|mariadb-admin)\b[^\n]*?[ \t]-p([^)", kSpace, "]+)"});
}
std::string netrc_password() {
  return cat({R"(\b(?:machine|default|login)[ \t][^\n]*?[ \t]password[ \t]+([^)", kSpace,
              R"(]+)|(?m:^)[ \t]*password[ \t]+([^)", kSpace, R"(]+)[ \t]*(?:\r?\n|$))"});
}

struct Patterns {
  // A PEM or OpenPGP ("PRIVATE KEY BLOCK") private key, or the private lines of a PuTTY key
  // file up to its MAC. Groups 1 and 2 are the END lines; neither takes part when the block
  // runs to the end.
  RE2 key_block{
      R"(-----BEGIN [A-Z ]*PRIVATE KEY(?: BLOCK)?-----[\s\S]*?)"
      R"((?:(-----END [A-Z ]*PRIVATE KEY(?: BLOCK)?-----)|\z))"
      R"(|Private-Lines:[ \t]*[0-9]+[\s\S]*?(?:(Private-(?:MAC|Hash):[ \t]*[0-9A-Fa-f]*)|\z))",
      RE2::Quiet};
  RE2 key_end{R"(-----END [A-Z ]*PRIVATE KEY(?: BLOCK)?-----|Private-(?:MAC|Hash):)", RE2::Quiet};
  // The word boundary before the name is the start of the text or one consumed non-word
  // character; the search for the next match starts one character before the end of the
  // last one so that this character can be the context. Group 1: name; group 2: separator.
  RE2 assignment{cat({"(?:^|[^", kWord, "])(", kName, R"()["']?[)", kSpace, "]*([=:])[", kSpace,
                      R"(]*(?:"[^"\n]*"|'[^'\n]*'|[^)", kSpace, "]+)"}),
                 RE2::Quiet};
  // The start of an assignment that runs to the end of the text; group 1, the separator,
  // takes part once it has come.
  RE2 assignment_start{cat({"(?:^|[^", kWord, "])", kName, R"(["']?[)", kSpace, "]*(?:([=:])[",
                            kSpace, R"(]*)?\z)"}),
                       RE2::Quiet};
  RE2 blank{cat({"[", kSpace, "]*"}), RE2::Quiet};
  RE2 separator_only{cat({"[", kSpace, "]*[=:][", kSpace, "]*"}), RE2::Quiet};
  RE2 separator_first{cat({"^[", kSpace, "]*[=:]"}), RE2::Quiet};
  // Each alternative captures exactly the part that is replaced.
  RE2 credential{cat({kHeaderCredential, "|", kCookie,       "|", kUrlPassword,       "|",
                      kAwsKeyId,         "|", kGitHubToken,  "|", kGitHubFineGrained, "|",
                      kGitLabToken,      "|", kSlackToken,   "|", kSlackWebhook,      "|",
                      kStripeKey,        "|", kGoogleApiKey, "|", kAnthropicKey,      "|",
                      kNpmToken,         "|", kDockerAuth,   "|", kXmlSecret,         "|",
                      kCryptHash,        "|", kJwt,          "|", option_credential()}),
                 RE2::Quiet};
  RE2 mysql{mysql_password(), RE2::Quiet};
  RE2 netrc{netrc_password(), RE2::Quiet};
  RE2 endpoint_token{
      cat({"(?:^|[", kSpace, kTokenBefore, "])(", kTokenChars, "{", std::to_string(kTokenLength),
           "})(?:[", kSpace, kTokenAfter, R"(]|\.(?:[^A-Za-z0-9_-]|$)|$))"}),
      RE2::Quiet};

  Patterns() {
    for (const RE2* re :
         {&key_block, &key_end, &assignment, &assignment_start, &blank, &separator_only,
          &separator_first, &credential, &mysql, &netrc, &endpoint_token}) {
      if (!re->ok()) fatal("regex válida");
    }
  }
};

const Patterns& patterns() {
  static const Patterns instance;
  return instance;
}

std::size_t offset_in(std::string_view text, const re2::StringPiece& part) {
  return static_cast<std::size_t>(part.data() - text.data());
}

// Appends `text` with its private-key blocks replaced. When `text_ends` is false the text may
// go on: a block that reaches its end without an END line is not replaced, nothing from its
// start on is appended, and its offset is returned.
std::optional<std::size_t> replace_key_blocks(std::string_view text, bool text_ends,
                                              std::string& out) {
  const RE2& re = patterns().key_block;
  std::size_t pos = 0;
  re2::StringPiece m[3];
  while (pos < text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, m, 3)) {
    const std::size_t start = offset_in(text, m[0]);
    out.append(text.substr(pos, start - pos));
    if (!text_ends && m[1].data() == nullptr && m[2].data() == nullptr) return start;
    out.append(kKeyMarker);
    pos = start + m[0].size();
  }
  out.append(text.substr(pos));
  return std::nullopt;
}

// Length of the UTF-8 character that ends at `end` (> 0) in valid UTF-8.
std::size_t last_char_length(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return end - start;
}

// Appends `text` (valid UTF-8) with the value of every secret assignment replaced.
void replace_assignments(std::string_view text, std::string& out) {
  const RE2& re = patterns().assignment;
  std::size_t pos = 0;   // appended up to here
  std::size_t from = 0;  // the next search starts here: the character before pos
  re2::StringPiece m[3];
  while (from < text.size() && re.Match(text, from, text.size(), RE2::UNANCHORED, m, 3)) {
    const std::size_t name = offset_in(text, m[1]);
    out.append(text.substr(pos, name - pos));
    out.append(m[1].data(), m[1].size());
    out.append(m[2].data(), m[2].size());
    out.append(kValueMarker);
    pos = offset_in(text, m[0]) + m[0].size();
    from = pos - last_char_length(text, pos);
  }
  out.append(text.substr(pos));
}

// Appends `text` with the part captured by each match of `re` (the one group of the
// alternative that matched) replaced when `accept` takes it (given the text before it and
// the part), and kept otherwise. The next search starts after the captured part, where the
// context that ended the match may begin the next one.
template <class Accept>
void replace_captures(std::string_view text, const RE2& re, Accept accept, std::string& out) {
  std::vector<re2::StringPiece> m(static_cast<std::size_t>(re.NumberOfCapturingGroups()) + 1);
  const int count = static_cast<int>(m.size());
  std::size_t pos = 0;
  while (pos < text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, m.data(), count)) {
    const auto part = std::find_if(m.begin() + 1, m.end(),
                                   [](const re2::StringPiece& g) { return g.data() != nullptr; });
    const std::size_t start = offset_in(text, *part);
    const std::size_t end = start + part->size();
    if (accept(text.substr(0, start), std::string_view(part->data(), part->size()))) {
      out.append(text.substr(pos, start - pos));
      out.append(kValueMarker);
    } else {
      out.append(text.substr(pos, end - pos));
    }
    pos = end;
  }
  out.append(text.substr(pos));
}

bool has_both_letter_cases(std::string_view word) {
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  return std::any_of(word.begin(), word.end(), upper) &&
         std::any_of(word.begin(), word.end(), lower);
}

// A word of the endpoint token's form is taken for it unless it is an SSH key's fingerprint.
bool may_be_endpoint_token(std::string_view before, std::string_view word) {
  return has_both_letter_cases(word) && !before.ends_with(kFingerprintLabel);
}

bool always(std::string_view, std::string_view) { return true; }

// The rules after the key blocks, in this order: secret assignments, credentials of a known
// form, those a command tells apart, the endpoint's token. Each but the first stays within
// a line.
std::string redact_key_free(std::string_view text) {
  const Patterns& p = patterns();
  std::string done;
  done.reserve(text.size());
  replace_assignments(text, done);
  for (const RE2* re : {&p.credential, &p.mysql, &p.netrc, &p.endpoint_token}) {
    std::string next;
    next.reserve(done.size());
    replace_captures(done, *re, re == &p.endpoint_token ? may_be_endpoint_token : always, next);
    done = std::move(next);
  }
  return done;
}

}  // namespace

std::string redact(std::string_view text) {
  std::string valid;
  if (!is_valid_utf8(text)) {
    valid = to_valid_utf8(text);
    text = valid;
  }
  std::string keys_replaced;
  keys_replaced.reserve(text.size());
  (void)replace_key_blocks(text, true, keys_replaced);
  return redact_key_free(keys_replaced);
}

// The stream runs the two rules as two stages. The first cuts complete lines out of the
// bytes and replaces key blocks, holding an open block until its END line comes; what it
// lets through is exactly the key-replaced text, in pieces. The second cuts that into lines
// and replaces assignments line by line; a line that ends in a name, or a name and its
// separator, followed by white space only could continue into the next line, so it is held
// with the lines after it until the assignment has come to an end.

std::vector<std::string> StreamRedactor::push(std::string_view bytes) {
  const std::size_t seen = pending_.size();  // holds no newline
  pending_.append(bytes);
  std::vector<std::string> ready;
  std::size_t start = 0;
  for (std::size_t nl = pending_.find('\n', seen); nl != std::string::npos;
       nl = pending_.find('\n', start)) {
    take_line(to_valid_utf8(std::string_view(pending_).substr(start, nl + 1 - start)), ready);
    start = nl + 1;
  }
  pending_.erase(0, start);
  return ready;
}

std::optional<std::string> StreamRedactor::finish() {
  std::string rest = std::exchange(key_block_, {});
  rest += to_valid_utf8(pending_);
  std::string text = std::exchange(held_, {});
  text += partial_;
  (void)replace_key_blocks(rest, true, text);
  pending_.clear();
  partial_.clear();
  open_ = OpenAssignment::kNone;
  if (text.empty()) return std::nullopt;
  return redact_key_free(text);
}

void StreamRedactor::take_line(std::string_view line, std::vector<std::string>& ready) {
  if (key_block_.empty()) {
    scan_key_blocks(line, ready);
    return;
  }
  // Only an END line can close the block; it cannot lie in the lines seen before.
  const bool closes = RE2::PartialMatch(line, patterns().key_end);
  key_block_ += line;
  if (closes) scan_key_blocks(std::exchange(key_block_, {}), ready);
}

void StreamRedactor::scan_key_blocks(std::string_view text, std::vector<std::string>& ready) {
  std::string replaced;
  if (auto open = replace_key_blocks(text, false, replaced)) key_block_ = text.substr(*open);
  take_key_free_text(replaced, ready);
}

void StreamRedactor::take_key_free_text(std::string_view text, std::vector<std::string>& ready) {
  std::size_t start = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string_view::npos;
       nl = text.find('\n', start)) {
    std::string_view piece = text.substr(start, nl + 1 - start);
    if (partial_.empty()) {
      take_key_free_line(piece, ready);
    } else {
      partial_ += piece;
      take_key_free_line(std::exchange(partial_, {}), ready);
    }
    start = nl + 1;
  }
  partial_ += text.substr(start);
}

void StreamRedactor::take_key_free_line(std::string_view line, std::vector<std::string>& ready) {
  const Patterns& p = patterns();
  if (open_ == OpenAssignment::kBeforeSeparator && !RE2::FullMatch(line, p.blank) &&
      !RE2::PartialMatch(line, p.separator_first)) {
    // The held name's separator can only come first on this line; as it did not, no later
    // byte changes the held lines, and this line starts afresh.
    open_ = OpenAssignment::kNone;
    ready.push_back(redact_key_free(std::exchange(held_, {})));
  }
  if (open_ != OpenAssignment::kNone) {
    held_ += line;
    if (RE2::FullMatch(line, p.blank)) return;
    if (open_ == OpenAssignment::kBeforeSeparator && RE2::FullMatch(line, p.separator_only)) {
      open_ = OpenAssignment::kAfterSeparator;
      return;
    }
  }
  // A name whose separator or value has not come yet may start on this line.
  re2::StringPiece separator;
  if (RE2::PartialMatch(line, p.assignment_start, &separator)) {
    if (open_ == OpenAssignment::kNone) held_ = line;
    open_ = separator.data() == nullptr ? OpenAssignment::kBeforeSeparator
                                        : OpenAssignment::kAfterSeparator;
    return;
  }
  if (open_ == OpenAssignment::kNone) {
    ready.push_back(redact_key_free(line));
  } else {
    open_ = OpenAssignment::kNone;
    ready.push_back(redact_key_free(std::exchange(held_, {})));
  }
}

}  // namespace brivex::mcp
