#include "core/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivex {
namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

TEST(UnicodeTest, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
  const std::vector<TextCase> cases = {
      {"", ""},
      {"abc", "abc"},
      {" \t\r\n\v\fabc \t\r\n\v\f", "abc"},
      {"\u00A0abc\u00A0", "abc"},              // no-break space
      {"\u2003abc\u2003", "abc"},              // em space
      {"\u3000abc\u3000", "abc"},              // ideographic space
      {"\u0085abc\u0085", "abc"},              // next line
      {"\u2028\u2029abc\u202F\u205F", "abc"},  // line/paragraph separators, narrow spaces
      {"\u00A0\u2003 \u3000\u0085", ""},       // nothing but white space
      {"  a b\u00A0c  ", "a b\u00A0c"},        // inner white space stays
      {"\u200Babc\u200B", "\u200Babc\u200B"},  // zero width space is not White_Space
      {"\uFEFFabc", "\uFEFFabc"},              // nor is the byte-order mark
      {" señal ", "señal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.input), c.expected) << "input: " << c.input;
    EXPECT_EQ(is_blank(c.input), c.expected.empty()) << "input: " << c.input;
  }
}

TEST(UnicodeTest, WhiteSpacePropertyOfSingleCodePoints) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A',
                     U'\u2028', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'a', U'\0', U'\u200B', U'\u180E', U'\uFEFF', U'\U0010FFFF'}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(UnicodeTest, ToLowerAppliesTheFullLocaleIndependentMapping) {
  const std::vector<TextCase> cases = {
      {"", ""},
      {"ÁRBOL", "árbol"},
      {"ÑANDÚ Ü", "ñandú ü"},
      {"İ", "i\u0307"},  // dotted capital I: i with a combining dot, not a Turkish rule
      {"I", "i"},        // and the plain I stays plain in every locale
      {"ΣΟΦΟΣ", "σοφος"},
      {"ΟΔΟΣ ΟΔΟΣ", "οδος οδος"},  // final sigma at the end of each word
      {"ẞ", "ß"},
      {"Root@Host-01", "root@host-01"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.input), c.expected) << "input: " << c.input;
}

TEST(UnicodeTest, IsValidUtf8) {
  struct Case {
    std::string bytes;
    bool valid;
    const char* what;
  };
  const std::vector<Case> cases = {
      {"", true, "empty"},
      {"plain ascii", true, "ascii"},
      {"árbol 漢字 😀", true, "two, three and four byte sequences"},
      {std::string("a\0b", 3), true, "an embedded NUL"},
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true, "U+FFFF and U+10FFFF"},
      {"\xC0\xAF", false, "overlong two-byte slash"},
      {"\xC1\xBF", false, "overlong two-byte"},
      {"\xE0\x80\xAF", false, "overlong three-byte"},
      {"\xF0\x80\x80\xAF", false, "overlong four-byte"},
      {"\xED\xA0\x80", false, "high surrogate U+D800"},
      {"\xED\xBF\xBF", false, "low surrogate U+DFFF"},
      {"\xED\xA0\xBD\xED\xB8\x80", false, "surrogate pair spelt as CESU-8"},
      {"\xF4\x90\x80\x80", false, "beyond U+10FFFF"},
      {"\xF5\x80\x80\x80", false, "lead byte F5"},
      {"\xFF", false, "byte FF"},
      {"\x80", false, "lone continuation byte"},
      {"\xC3", false, "truncated two-byte at the end"},
      {"\xE2\x82", false, "truncated three-byte at the end"},
      {"\xF0\x9F\x98", false, "truncated four-byte at the end"},
      {"\xE2\x82z", false, "truncated three-byte before ascii"},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.what;
}

TEST(UnicodeTest, ToValidUtf8ReplacesEachMaximalInvalidSubpart) {
  const std::string r = "\uFFFD";
  const std::vector<TextCase> cases = {
      {"", ""},
      {"árbol 😀", "árbol 😀"},
      {"a\xFFz", "a" + r + "z"},
      {"\xE2\x82", r},  // one truncated sequence, one replacement
      {"\xF0\x9F\x98z", r + "z"},
      {"\xC0\xAF", r + r},                  // C0 never starts a sequence
      {"\xED\xA0\x80", r + r + r},          // a surrogate is three invalid bytes
      {"\xF4\x90\x80\x80", r + r + r + r},  // so is a code point beyond U+10FFFF
      {"\x80\x80", r + r},
      {"ok\xC3", "ok" + r},
  };
  for (const auto& c : cases) {
    const std::string out = to_valid_utf8(c.input);
    EXPECT_EQ(out, c.expected);
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

}  // namespace
}  // namespace brivex
