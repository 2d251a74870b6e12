/*
 * Checks version parsing, version ordering and manifest reading with tables of cases. The version
 * tests pin down what parse_version accepts and how compare ranks the results, and the manifest
 * tests then rely on that ranking to decide what counts as newer than kRunning. A result of
 * read_manifest has two layers: an error when the manifest cannot be used, and within a success an
 * optional that is empty when there is nothing newer. ManifestRead works through the inner layer
 * and ManifestBroken the outer one.
 */
#include "updater/manifest.hpp"

#include <gtest/gtest.h>

#include <compare>
#include <optional>
#include <string>
#include <vector>

#include "updater/version.hpp"

#include "support/named_case.hpp"

namespace brivex::updater {
namespace {

using test::PrintTo;

// The manifest cases are chosen around this value: 0.3.4 must be offered and 0.3.2 must not.
// Changing it means going through the expected results again.
constexpr std::string_view kRunning = "0.3.3";

// ---- Versions --------------------------------------------------------------------------

struct ParseCase {
  std::string text;
  bool valid;
};

class VersionText : public ::testing::TestWithParam<ParseCase> {};

// Only acceptance is checked here; the parsed numbers are covered indirectly by the ordering tests
// below.
TEST_P(VersionText, IsASemanticVersionOrRefused) {
  // The quotes in the message make leading and trailing blanks visible, as in " 1.0.0".
  EXPECT_EQ(parse_version(GetParam().text).has_value(), GetParam().valid)
      << '"' << GetParam().text << '"';
}

// The accepted and refused forms sit close to each other on purpose. 18446744073709551615 is 2^64
// - 1 and passes, while one more no longer fits 64 bits and must be refused rather than wrap to 0.
// A numeric pre-release identifier may be 0 but not 01, and hyphens may appear inside an
// identifier, so "x-y-z.--" is valid. Repeated leading v characters are accepted, but a v with
// nothing after it is not. The index goes into the test name along with the text, because gtest
// needs unique names without punctuation.
INSTANTIATE_TEST_SUITE_P(
    Forms, VersionText,
    ::testing::Values(
        ParseCase{"0.3.3", true}, ParseCase{"v0.3.3", true}, ParseCase{"vv0.3.3", true},
        ParseCase{"0.0.0", true}, ParseCase{"10.20.30", true}, ParseCase{"1.0.0-alpha", true},
        ParseCase{"1.0.0-alpha.1", true}, ParseCase{"1.0.0-0.3.7", true},
        ParseCase{"1.0.0-x-y-z.--", true}, ParseCase{"1.0.0+20130313144700", true},
        ParseCase{"1.0.0-beta+exp.sha.5114f85", true}, ParseCase{"18446744073709551615.0.0", true},
        // Refused.
        ParseCase{"", false}, ParseCase{"v", false}, ParseCase{"1", false}, ParseCase{"1.0", false},
        ParseCase{"1.0.0.0", false}, ParseCase{"01.0.0", false}, ParseCase{"1.01.0", false},
        ParseCase{"1.0.00", false}, ParseCase{"1..0", false}, ParseCase{"1.0.0-", false},
        ParseCase{"1.0.0+", false}, ParseCase{"1.0.0-01", false},
        ParseCase{"1.0.0-alpha..1", false}, ParseCase{"1.0.0-alpha.", false},
        ParseCase{"1.0.0+build..1", false}, ParseCase{"1.0.0-al_pha", false},
        ParseCase{"1.0.0-é", false}, ParseCase{" 1.0.0", false}, ParseCase{"1.0.0 ", false},
        ParseCase{"-1.0.0", false}, ParseCase{"+1.0.0", false}, ParseCase{"1.-1.0", false},
        ParseCase{"1.a.0", false}, ParseCase{"18446744073709551616.0.0", false}),
    [](const auto& instance) { return test::indexed_name(instance.index, instance.param.text); });

// Each version ranks below every one after it.
const std::vector<std::string> kAscending = {
    "0.3.2",
    "0.3.3-rc.1",
    "0.3.3",
    "0.3.10",
    "1.0.0-0",
    "1.0.0-1",
    "1.0.0-2",
    "1.0.0-10",
    "1.0.0-alpha",
    "1.0.0-alpha.1",
    "1.0.0-alpha.2",
    "1.0.0-alpha.10",
    "1.0.0-alpha.a",
    "1.0.0-beta",
    "1.0.0-beta.2",
    "1.0.0-beta.11",
    "1.0.0-rc.1",
    "1.0.0",
    "1.0.1",
    "1.1.0",
    "2.0.0",
    "10.0.0",
    "18446744073709551615.0.0",
};

// Compares every pair in the list, not just neighbours, so an ordering that is not transitive
// shows up too. A new entry must be inserted at its exact rank. The list mixes the cases where
// comparing as text would go wrong: 0.3.3 ranks below 0.3.10 because 3 < 10, and alpha.10 ranks
// below alpha.a because numeric identifiers rank below alphanumeric ones.
TEST(VersionOrder, FollowsSemanticVersionPrecedence) {
  for (std::size_t i = 0; i < kAscending.size(); ++i) {
    const auto a = parse_version(kAscending[i]);
    // An assertion, since the optional is dereferenced next; a list entry that does not parse ends
    // the whole test.
    ASSERT_TRUE(a) << kAscending[i];
    EXPECT_EQ(compare(*a, *a), std::strong_ordering::equal) << kAscending[i];
    // Starting at i + 1 visits each pair once, with the lower version always in a. The 23 entries
    // give 253 pairs.
    for (std::size_t j = i + 1; j < kAscending.size(); ++j) {
      const auto b = parse_version(kAscending[j]);
      ASSERT_TRUE(b) << kAscending[j];
      EXPECT_EQ(compare(*a, *b), std::strong_ordering::less)
          << kAscending[i] << " < " << kAscending[j];
      // The reverse direction catches a comparison that answers "less" whatever the order of its
      // arguments.
      EXPECT_EQ(compare(*b, *a), std::strong_ordering::greater)
          << kAscending[j] << " > " << kAscending[i];
    }
  }
}

// Build metadata takes no part in precedence, so 1.0.0+a and 1.0.0+b are equal although their
// texts differ. The updater depends on this: a manifest that differs from the running version only
// in its build part must not be offered as an update.
TEST(VersionOrder, IgnoresBuildMetadataAndLeadingV) {
  const std::vector<std::pair<std::string, std::string>> same = {
      {"1.0.0", "1.0.0+build.1"}, {"1.0.0+a", "1.0.0+b"},         {"1.0.0-rc.1+x", "1.0.0-rc.1"},
      {"v1.0.0", "1.0.0"},        {"vv1.0.0-beta", "1.0.0-beta"},
  };
  for (const auto& [x, y] : same) {
    const auto a = parse_version(x);
    const auto b = parse_version(y);
    // Both sides must have parsed before either is dereferenced; the message names both, as the
    // condition does not tell which one failed.
    ASSERT_TRUE(a && b) << x << " / " << y;
    EXPECT_EQ(compare(*a, *b), std::strong_ordering::equal) << x << " = " << y;
  }
}

// ---- Manifests -------------------------------------------------------------------------

struct ManifestCase {
  std::string name;
  // The raw manifest text, handed to read_manifest unchanged.
  std::string body;
  // Empty: no update; otherwise the update's version, url and signature.
  std::optional<Update> update;
};

class ManifestRead : public ::testing::TestWithParam<ManifestCase> {};

// Goes through the result from the outside in: first that the manifest was read, then whether an
// update is offered, and only then the fields of that update.
TEST_P(ManifestRead, OffersOnlyANewerVersion) {
  const auto read = read_manifest(GetParam().body, kRunning);
  // The message is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(read) << read.error();
  const auto& want = GetParam().update;
  // Has to be an assertion: the lines below dereference both optionals, and that is valid only
  // when the two agree.
  ASSERT_EQ(read->has_value(), want.has_value());
  if (!want) return;
  // Compared as text, so this also fixes the form of the reported version: "v0.4.0" in the
  // manifest comes back as "0.4.0".
  EXPECT_EQ((*read)->version, want->version);
  EXPECT_EQ((*read)->url, want->url);
  EXPECT_EQ((*read)->signature, want->signature);
}

// Builds a complete manifest with no platforms object, where only the version varies. The version
// is pasted in without JSON escaping, so it must not contain quotes or backslashes.
std::string top_level(std::string_view version) {
  return R"({"version":")" + std::string(version) +
         R"(","notes":"n","pub_date":"2024-05-01T10:00:00Z","url":"https://u/pkg","signature":"c2ln"})";
}

// The update expected from top_level. The url and signature literals must stay equal to those in
// that function, and the version is given without any leading v.
Update top_update(std::string version) { return {std::move(version), "https://u/pkg", "c2ln"}; }

// The version cases come first. 0.3.10 is newer than 0.3.3, 0.2.99 is older because the minor
// number is compared before the patch, and 0.3.3-rc.1 is older because a pre-release ranks below
// its release. The later cases decide where url and signature come from: the linux-x86_64 entry
// wins over the top-level pair, and the top-level pair is used when platforms lacks that entry.
// The expectations therefore hold for a reader whose own platform is linux-x86_64.
INSTANTIATE_TEST_SUITE_P(
    Versions, ManifestRead,
    ::testing::Values(
        ManifestCase{"Newer", top_level("0.4.0"), top_update("0.4.0")},
        ManifestCase{"NewerPatch", top_level("0.3.4"), top_update("0.3.4")},
        ManifestCase{"NewerWithV", top_level("v0.4.0"), top_update("0.4.0")},
        ManifestCase{"NewerWithVv", top_level("vv0.3.10"), top_update("0.3.10")},
        ManifestCase{"NewerPreRelease", top_level("0.4.0-beta.1"), top_update("0.4.0-beta.1")},
        ManifestCase{"Equal", top_level("0.3.3"), std::nullopt},
        ManifestCase{"EqualWithV", top_level("v0.3.3"), std::nullopt},
        ManifestCase{"EqualWithBuild", top_level("0.3.3+build.9"), std::nullopt},
        ManifestCase{"PreReleaseOfTheRunningVersion", top_level("0.3.3-rc.1"), std::nullopt},
        ManifestCase{"Older", top_level("0.3.2"), std::nullopt},
        ManifestCase{"OlderMinor", top_level("0.2.99"), std::nullopt},
        ManifestCase{"NoNotesOrDate",
                     R"({"version":"0.4.0","url":"https://u/pkg","signature":"c2ln"})",
                     top_update("0.4.0")},
        ManifestCase{"NullNotes",
                     R"({"version":"0.4.0","notes":null,"url":"https://u/pkg","signature":"c2ln"})",
                     top_update("0.4.0")},
        ManifestCase{"PlatformEntryPreferred",
                     R"({"version":"0.4.0","url":"https://u/top","signature":"dG9w",
                         "platforms":{"windows-x86_64":{"url":"https://u/win","signature":"d2lu"},
                                      "linux-x86_64":{"url":"https://u/linux","signature":"bGlu"}}})",
                     Update{"0.4.0", "https://u/linux", "bGlu"}},
        ManifestCase{"PlatformEntryWithoutTopLevel",
                     R"({"version":"0.4.0",
                         "platforms":{"linux-x86_64":{"url":"https://u/linux","signature":"bGlu"}}})",
                     Update{"0.4.0", "https://u/linux", "bGlu"}},
        ManifestCase{"TopLevelWhenNoOwnEntry",
                     R"({"version":"0.4.0","url":"https://u/top","signature":"dG9w",
                         "platforms":{"windows-x86_64":{"url":"https://u/win","signature":"d2lu"},
                                      "linux-aarch64":{"url":"https://u/arm","signature":"YXJt"}}})",
                     Update{"0.4.0", "https://u/top", "dG9w"}},
        ManifestCase{
            "TopLevelWithEmptyPlatforms",
            R"({"version":"0.4.0","url":"https://u/top","signature":"dG9w","platforms":{}})",
            Update{"0.4.0", "https://u/top", "dG9w"}}),
    test::CaseName{});

struct BrokenCase {
  std::string name;
  std::string body;
};

class ManifestBroken : public ::testing::TestWithParam<BrokenCase> {};

// An unusable manifest must give an error, not a success holding no update, or a broken server
// would look like being up to date. The wording of the error is left open; it just may not be
// empty.
TEST_P(ManifestBroken, IsAnError) {
  const auto read = read_manifest(GetParam().body, kRunning);
  ASSERT_FALSE(read) << GetParam().body;
  EXPECT_FALSE(read.error().empty());
}

// Notes may be absent or null, as the cases above show, but a value of the wrong type is an error
// even though the rest is usable. The same goes for a platforms value that is not an object beside
// a good top-level pair. MissingUrlOfAnOlderVersion shows that 0.3.0, which would not be offered
// anyway, still needs its url. The cases with an incomplete own entry, or only another platform's,
// have no top-level pair to fall back on.
INSTANTIATE_TEST_SUITE_P(
    Manifests, ManifestBroken,
    ::testing::Values(
        BrokenCase{"Empty", ""}, BrokenCase{"NotJson", "<html>update</html>"},
        // A hostile server's nesting is refused before it is built or copied.
        BrokenCase{"NestedTooDeep", R"({"version":"0.4.0","notes":)" + std::string(50000, '[') +
                                        std::string(50000, ']') + "}"},
        BrokenCase{"TruncatedJson", R"({"version":"0.4.0","url":"https://u/p)"},
        BrokenCase{"Array", R"([{"version":"0.4.0","url":"https://u/p","signature":"c2ln"}])"},
        BrokenCase{"String", R"("0.4.0")"}, BrokenCase{"Null", "null"},
        BrokenCase{"MissingVersion", R"({"url":"https://u/p","signature":"c2ln"})"},
        BrokenCase{"NumericVersion", R"({"version":4,"url":"https://u/p","signature":"c2ln"})"},
        BrokenCase{"ShortVersion", R"({"version":"0.4","url":"https://u/p","signature":"c2ln"})"},
        BrokenCase{"LeadingZeroVersion",
                   R"({"version":"00.4.0","url":"https://u/p","signature":"c2ln"})"},
        BrokenCase{"MissingUrl", R"({"version":"0.4.0","signature":"c2ln"})"},
        BrokenCase{"MissingSignature", R"({"version":"0.4.0","url":"https://u/p"})"},
        BrokenCase{"MissingUrlOfAnOlderVersion", R"({"version":"0.3.0","signature":"c2ln"})"},
        BrokenCase{"NullSignature", R"({"version":"0.4.0","url":"https://u/p","signature":null})"},
        BrokenCase{"NumericUrl", R"({"version":"0.4.0","url":1,"signature":"c2ln"})"},
        BrokenCase{"ObjectSignature",
                   R"({"version":"0.4.0","url":"https://u/p","signature":{"v":"c2ln"}})"},
        BrokenCase{"NumericNotes",
                   R"({"version":"0.4.0","notes":7,"url":"https://u/p","signature":"c2ln"})"},
        BrokenCase{"ArrayPubDate",
                   R"({"version":"0.4.0","pub_date":[],"url":"https://u/p","signature":"c2ln"})"},
        BrokenCase{"PlatformsNotAnObject",
                   R"({"version":"0.4.0","url":"https://u/p","signature":"c2ln","platforms":[]})"},
        BrokenCase{"OwnEntryNotAnObject",
                   R"({"version":"0.4.0","platforms":{"linux-x86_64":"https://u/p"}})"},
        BrokenCase{"OwnEntryWithoutSignature",
                   R"({"version":"0.4.0","platforms":{"linux-x86_64":{"url":"https://u/p"}}})"},
        BrokenCase{"OwnEntryWithoutUrl",
                   R"({"version":"0.4.0","platforms":{"linux-x86_64":{"signature":"c2ln"}}})"},
        BrokenCase{"OnlyAnotherPlatform",
                   R"({"version":"0.4.0",
                       "platforms":{"windows-x86_64":{"url":"https://u/w","signature":"c2ln"}}})"}),
    test::CaseName{});

// The manifest is good and newer here, so the failure can come only from the running version, such
// as "0.3" with no patch number. EXPECT_FALSE looks at the outer layer: a success without an
// update would fail this test.
TEST(ManifestRunningVersion, MustItselfBeASemanticVersion) {
  EXPECT_FALSE(read_manifest(top_level("0.4.0"), "0.3"));
  EXPECT_FALSE(read_manifest(top_level("0.4.0"), ""));
}

}  // namespace
}  // namespace brivex::updater
