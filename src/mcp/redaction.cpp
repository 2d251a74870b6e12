#include "mcp/redaction.hpp"

#include <re2/re2.h>

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fatal.hpp"
#include "core/unicode.hpp"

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
// A secret's name: letters, digits and underscores around one of the five words.
constexpr std::string_view kName =
    R"((?i:[A-Z0-9_]*(?:KEY|SECRET|TOKEN|PASSWORD|PASSWD)[A-Z0-9_]*))";

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

struct Patterns {
  // Group 1 is the END line; it does not take part when the block runs to the end.
  RE2 key_block{
      R"(-----BEGIN [A-Z ]*PRIVATE KEY-----[\s\S]*?(?:(-----END [A-Z ]*PRIVATE KEY-----)|\z))",
      RE2::Quiet};
  RE2 key_end{R"(-----END [A-Z ]*PRIVATE KEY-----)", RE2::Quiet};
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

  Patterns() {
    for (const RE2* re : {&key_block, &key_end, &assignment, &assignment_start, &blank,
                          &separator_only, &separator_first}) {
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
  re2::StringPiece m[2];
  while (pos < text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, m, 2)) {
    const std::size_t start = offset_in(text, m[0]);
    out.append(text.substr(pos, start - pos));
    if (!text_ends && m[1].data() == nullptr) return start;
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

std::string redact_assignments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  replace_assignments(text, out);
  return out;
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
  return redact_assignments(keys_replaced);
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
  return redact_assignments(text);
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
    ready.push_back(redact_assignments(std::exchange(held_, {})));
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
    ready.push_back(redact_assignments(line));
  } else {
    open_ = OpenAssignment::kNone;
    ready.push_back(redact_assignments(std::exchange(held_, {})));
  }
}

}  // namespace brivex::mcp
