/*
 * Checks public key decoding and signature verification against keys and signatures made by the
 * minisign tool itself. The Minisign fixture keeps two key pairs and a package file in static
 * members, built before a suite's tests and released after them. Each test takes a real key or
 * signature file, verifies it as it is or damages one part, wraps the text in another layer of
 * base64 and passes it to decode_public_key or verify_signature. The signature tests run once for
 * each of the two signature formats.
 */
#include "updater/minisign.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/minisign_tool.hpp"
#include "support/temp_dir.hpp"

namespace brivex::updater {
namespace {

using test::MinisignKey;
using Algorithm = MinisignKey::Algorithm;

using test::bytes_of;

// Splits at line feeds without returning an empty last element for a final line feed, so "a\nb\n"
// and "a\nb" both give two lines. An empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    // When no line feed is left, end is npos and the oversized length is cut to the rest of the
    // text.
    lines.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// Undoes lines_of for a text that ends in a line feed, since one is added after each line, the
// last included.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// A base64 character replaced by another one, so the text stays base64 but decodes to
// different bytes.
std::string with_base64_char_changed(std::string text, std::size_t at) {
  // Swapping A for B, and anything else for A, guarantees a real change. The position must not
  // fall on '=' padding, which would no longer be padding afterwards; at() throws if it is past
  // the end.
  text.at(at) = text[at] == 'A' ? 'B' : 'A';
  return text;
}

// Two key pairs made once by minisign, and a package-like file signed in both formats.
class Minisign : public ::testing::Test {
 protected:
  // Runs once per test suite, not per test, as making keys means work for the tool.
  // MinisignAlgorithm inherits it and fills the same static members again for its own suite, so
  // tests must not alter the package file or the keys.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<test::TempDir>();
    ours_ = std::make_unique<MinisignKey>();
    theirs_ = std::make_unique<MinisignKey>();
    // The fixed seed gives the same package on each run, so a failure can be repeated. The random
    // bytes cover all values, including zero and line feeds, that text handling could mangle.
    std::mt19937 random(7);
    std::string data = "#!/bin/sh\necho installing\n";
    for (int i = 0; i < 100000; ++i) data += static_cast<char>(random());
    test::write_text(*dir_ / "package", data);
  }
  static void TearDownTestSuite() {
    // Releases in reverse order of creation, leaving the pointers empty for the next suite's
    // setup.
    theirs_.reset();
    ours_.reset();
    dir_.reset();
  }

  static std::filesystem::path package() { return *dir_ / "package"; }
  static std::vector<std::uint8_t> package_bytes() { return bytes_of(test::read_text(package())); }
  // Uses EXPECT because gtest's ASSERT macros work only in functions returning void. After a
  // failed decode the test is already marked as failed and goes on with a value-initialised key.
  static PublicKey our_key() {
    auto key = decode_public_key(ours_->public_key());
    EXPECT_TRUE(key) << key.error();
    return key ? *key : PublicKey{};
  }

  static std::unique_ptr<test::TempDir> dir_;
  static std::unique_ptr<MinisignKey> ours_;
  static std::unique_ptr<MinisignKey> theirs_;
};

std::unique_ptr<test::TempDir> Minisign::dir_;
std::unique_ptr<MinisignKey> Minisign::ours_;
std::unique_ptr<MinisignKey> Minisign::theirs_;

// Writes the id as minisign prints it. The bytes are stored lowest first, so they are walked
// backwards: 01 02 03 04 05 06 07 08 becomes "0807060504030201".
std::string hex_of_little_endian(const std::array<std::uint8_t, 8>& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    text += kHex[*it >> 4];
    text += kHex[*it & 15];
  }
  return text;
}

TEST_F(Minisign, PublicKeyIsTheBase64OfTheWholeKeyFile) {
  const std::string encoded = ours_->public_key();
  // 152 characters are 38 base64 groups, enough for 112 to 114 bytes: the comment line and the key
  // line with their line feeds. The key line alone is only 56 characters.
  EXPECT_EQ(encoded.size(), 152u);
  const auto key = decode_public_key(encoded);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(hex_of_little_endian(key->key_id), ours_->key_id());

  const auto other = decode_public_key(theirs_->public_key());
  ASSERT_TRUE(other) << other.error();
  // Two separate pairs must differ in both fields, which a decoder reading from a fixed wrong
  // place, such as the comment, would miss.
  EXPECT_NE(other->key_id, key->key_id);
  EXPECT_NE(other->key, key->key);
}

// Each case departs from the good key file in one respect, and most are encoded again properly so
// that the outer base64 is not what gets them refused. Cutting the key line to 52 characters, for
// instance, still decodes, but to 39 bytes instead of 42.
TEST_F(Minisign, PublicKeyOfAnotherFormIsRefused) {
  const std::string file = test::read_text(ours_->public_key_file());
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 2u);
  const std::string encoded = ours_->public_key();
  // One character is enough, because 'd' and 'D' differ in a single bit and that bit falls in the
  // second base64 character; the key id and key stay as they were.
  std::string other_tag = lines[1];
  other_tag[1] = 'U';  // "RW…" ("Ed") becomes "RU…" ("ED"), a signature's tag

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"not base64", "not a key!"},
      {"the key line alone (minisign -P)", lines[1]},
      {"the secret key file", test::base64_of(test::read_text(ours_->secret_key_file()))},
      {"the comment line alone", test::base64_of(lines[0] + "\n")},
      {"the lines swapped", test::base64_of(joined({lines[1], lines[0]}))},
      {"a third line", test::base64_of(file + "extra\n")},
      {"no comment", test::base64_of(joined({"comment: x", lines[1]}))},
      {"a short key record", test::base64_of(joined({lines[0], lines[1].substr(0, 52)}))},
      {"another algorithm tag", test::base64_of(joined({lines[0], other_tag}))},
      {"one character missing", encoded.substr(0, 100) + encoded.substr(101)},
      {"a stray character", encoded.substr(0, 100) + "*" + encoded.substr(100)},
      {"a trailing line feed", encoded + "\n"},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_FALSE(decode_public_key(text)) << name;
  }
}

// Adds the signature format as a parameter to the shared fixture; a test reads it with GetParam().
class MinisignAlgorithm : public Minisign, public ::testing::WithParamInterface<Algorithm> {};

TEST_P(MinisignAlgorithm, SignatureOfTheRealToolVerifies) {
  const std::string signature = ours_->sign(package(), GetParam(), "timestamp:1 file:package");
  const auto lines = lines_of(signature);
  // The four lines are the untrusted comment, the signature, the trusted comment and the global
  // signature. The tests below index them by position.
  ASSERT_EQ(lines.size(), 4u) << signature;
  // "ED" and "Ed" in base64.
  EXPECT_TRUE(lines[1].starts_with(GetParam() == Algorithm::Prehashed ? "RU" : "RW")) << lines[1];
  const auto checked = verify_signature(our_key(), test::base64_of(signature), package_bytes());
  EXPECT_TRUE(checked) << checked.error();
}

// Empty input is a valid message in both formats, so a verifier must not treat zero length as an
// error.
TEST_P(MinisignAlgorithm, EmptyDataVerifies) {
  test::write_text(*dir_ / "empty", "");
  const std::string signature = ours_->sign(*dir_ / "empty", GetParam());
  const auto checked = verify_signature(our_key(), test::base64_of(signature), {});
  EXPECT_TRUE(checked) << checked.error();
}

TEST_P(MinisignAlgorithm, ChangedDataFails) {
  const std::string signature = test::base64_of(ours_->sign(package(), GetParam()));
  const auto original = package_bytes();
  const std::vector<std::pair<std::string, std::function<void(std::vector<std::uint8_t>&)>>>
      changes = {
          {"one byte flipped", [](auto& d) { d[d.size() / 2] ^= 0x01; }},
          {"first byte flipped", [](auto& d) { d[0] ^= 0x80; }},
          {"one byte added", [](auto& d) { d.push_back(0); }},
          {"last byte dropped", [](auto& d) { d.pop_back(); }},
          {"empty", [](auto& d) { d.clear(); }},
      };
  for (const auto& [name, change] : changes) {
    // Each change starts from a fresh copy; otherwise the damage would pile up and later cases
    // would prove nothing of their own.
    auto data = original;
    change(data);
    EXPECT_FALSE(verify_signature(our_key(), signature, data)) << name;
  }
}

// Here the data stays intact and the signature file is damaged, one part per case. The trusted
// comment cases rely on the global signature, which covers the signature together with that
// comment, so even an added blank must be noticed.
TEST_P(MinisignAlgorithm, DamagedSignatureFileFails) {
  const std::string file = ours_->sign(package(), GetParam(), "timestamp:1 file:package");
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 4u);
  const std::string encoded = test::base64_of(file);
  // Replaces one line, counted from 0, in a copy of the good file and encodes the result again, so
  // the outer base64 stays valid and the inner check has to refuse it.
  const auto changed = [&](std::size_t line, std::string text) {
    auto copy = lines;
    copy.at(line) = std::move(text);
    return test::base64_of(joined(copy));
  };
  std::string relabelled = lines[1];
  relabelled[1] = GetParam() == Algorithm::Prehashed ? 'W' : 'U';  // "ED" <-> "Ed"

  // The lengths are picked to reach particular checks. Cutting the global signature to 84
  // characters leaves good base64 holding 63 bytes instead of 64. The truncated case rounds half
  // the length down to a multiple of 4, so 300 would give 148, and the cut text still decodes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"trusted comment changed", changed(2, "trusted comment: timestamp:1 file:packagf")},
      {"trusted comment emptied", changed(2, "trusted comment: ")},
      {"trusted comment extended", changed(2, lines[2] + " ")},
      {"trusted comment not labelled", changed(2, lines[2].substr(8))},
      {"signature changed", changed(1, with_base64_char_changed(lines[1], 40))},
      {"key id changed", changed(1, with_base64_char_changed(lines[1], 5))},
      {"algorithm relabelled", changed(1, relabelled)},
      {"global signature changed", changed(3, with_base64_char_changed(lines[3], 30))},
      {"global signature missing", test::base64_of(joined({lines[0], lines[1], lines[2]}))},
      {"global signature of the wrong length", changed(3, lines[3].substr(0, 84))},
      {"untrusted comment missing", test::base64_of(joined({lines[1], lines[2], lines[3]}))},
      {"one line more", test::base64_of(file + "x\n")},
      {"outer base64: one character missing", encoded.substr(0, 60) + encoded.substr(61)},
      {"outer base64: a stray character", encoded.substr(0, 60) + "*" + encoded.substr(60)},
      {"outer base64: wrapped", encoded.substr(0, 76) + "\n" + encoded.substr(76)},
      {"outer base64: truncated", encoded.substr(0, encoded.size() / 2 / 4 * 4)},
      {"the .minisig text itself", file},
      {"empty", ""},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_FALSE(verify_signature(our_key(), text, package_bytes())) << name;
  }
}

// Naming both ids lets a reader of the message see which key signed the file and which was
// expected.
TEST_P(MinisignAlgorithm, SignatureOfAnotherKeyFailsNamingBothIds) {
  const std::string signature = test::base64_of(theirs_->sign(package(), GetParam()));
  const auto checked = verify_signature(our_key(), signature, package_bytes());
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().find(theirs_->key_id()), std::string::npos) << checked.error();
  EXPECT_NE(checked.error().find(ours_->key_id()), std::string::npos) << checked.error();
}

TEST_P(MinisignAlgorithm, OurIdWithAnotherKeyFails) {
  // The ids match; the Ed25519 check must still refuse.
  const std::string signature = test::base64_of(ours_->sign(package(), GetParam()));
  const auto other = decode_public_key(theirs_->public_key());
  ASSERT_TRUE(other);
  PublicKey forged = our_key();
  // Only the key bytes are exchanged; key_id stays ours, as do the signature and the package.
  forged.key = other->key;
  EXPECT_FALSE(verify_signature(forged, signature, package_bytes()));
}

// The name is a two-way choice, as are the tag checks above, so a third algorithm would be named
// "Legacy" and clash with the existing one. Extend those places together with this list.
INSTANTIATE_TEST_SUITE_P(Algorithms, MinisignAlgorithm,
                         ::testing::Values(Algorithm::Prehashed, Algorithm::Legacy),
                         [](const auto& instance) {
                           return instance.param == Algorithm::Prehashed ? "Prehashed" : "Legacy";
                         });

}  // namespace
}  // namespace brivex::updater
