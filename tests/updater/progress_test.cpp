/*
 * Table-driven tests that follow a download's numbers from the Content-Length text to a
 * percentage, then to the decision whether that percentage is worth publishing, and lastly to the
 * JSON text of an update status. Each table row becomes its own gtest case, checked by the one
 * TEST_P body of its fixture. The parts meet in the tracker rows, where one total comes straight
 * from the header parser. Throughout, an empty optional means "not known" and is kept distinct
 * from zero.
 */
#include "updater/progress.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "updater/status.hpp"

#include "support/named_case.hpp"

namespace brivex::updater {
namespace {

using test::PrintTo;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

struct LengthCase {
  std::string header;
  // Empty when the header must be rejected. "0" is a valid header and yields 0; it is the percent
  // calculation that later treats a zero total as unknown.
  std::optional<std::uint64_t> total;
};

class ContentLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(ContentLength, ReadsOnlyADecimalUnsigned64BitNumber) {
  EXPECT_EQ(parse_content_length(GetParam().header), GetParam().total)
      << "Content-Length: \"" << GetParam().header << '"';
}

// One leading plus and leading zeros are accepted, while spaces, a minus sign and any trailing
// text reject the whole value. The two values just past kMax overflow at different steps of a
// digit-by-digit parse: for ...616 the multiplication by ten gives ...610, which fits, and adding
// 6 overflows; for ...620 the multiplication itself already overflows. gtest needs unique names,
// so the index goes in beside the header.
INSTANTIATE_TEST_SUITE_P(
    Values, ContentLength,
    ::testing::Values(LengthCase{"", std::nullopt}, LengthCase{"0", 0}, LengthCase{"100", 100},
                      LengthCase{"+100", 100}, LengthCase{"007", 7}, LengthCase{"+", std::nullopt},
                      LengthCase{"++1", std::nullopt}, LengthCase{"-1", std::nullopt},
                      LengthCase{"-0", std::nullopt}, LengthCase{" 5", std::nullopt},
                      LengthCase{"5 ", std::nullopt}, LengthCase{"12a", std::nullopt},
                      LengthCase{"1e3", std::nullopt}, LengthCase{"0x10", std::nullopt},
                      LengthCase{"1,000", std::nullopt}, LengthCase{"18446744073709551615", kMax},
                      LengthCase{"+18446744073709551615", kMax},
                      LengthCase{"18446744073709551616", std::nullopt},
                      LengthCase{"18446744073709551620", std::nullopt},
                      LengthCase{"99999999999999999999999", std::nullopt}),
    [](const auto& instance) { return test::indexed_name(instance.index, instance.param.header); });

struct PercentCase {
  std::uint64_t received;
  std::optional<std::uint64_t> total;
  // Empty if the total is missing or zero, since no share can be computed from either.
  std::optional<std::uint8_t> percent;
};

class Percent : public ::testing::TestWithParam<PercentCase> {};

TEST_P(Percent, IsTheFlooredShareOfTheKnownTotal) {
  const auto& c = GetParam();
  EXPECT_EQ(download_percent(c.received, c.total), c.percent)
      << c.received << " of " << (c.total ? std::to_string(*c.total) : "unknown");
}

// Results round down: 2 of 3 is 66, and 999 of 1000 is 99, so 100 appears only once the whole
// total has arrived. Near the 64-bit limit, (2^63 - 1) of kMax lies just below half and gives 49,
// while 2^63 lies just above and gives 50. kMax / 100 is the largest count whose product with 100
// still fits, and it is exactly half of kMax / 50.
INSTANTIATE_TEST_SUITE_P(
    Values, Percent,
    ::testing::Values(
        PercentCase{0, std::nullopt, std::nullopt}, PercentCase{1000, std::nullopt, std::nullopt},
        PercentCase{0, 0, std::nullopt}, PercentCase{10, 0, std::nullopt}, PercentCase{0, 1000, 0},
        PercentCase{9, 1000, 0}, PercentCase{10, 1000, 1}, PercentCase{999, 1000, 99},
        PercentCase{1000, 1000, 100}, PercentCase{1, 3, 33}, PercentCase{2, 3, 66},
        // More than announced: the share stays at 100.
        PercentCase{1001, 1000, 100}, PercentCase{kMax, 1, 100},
        // Totals where received × 100 does not fit in 64 bits.
        PercentCase{(1ULL << 63) - 1, kMax, 49}, PercentCase{1ULL << 63, kMax, 50},
        PercentCase{kMax - 1, kMax, 99}, PercentCase{kMax, kMax, 100},
        PercentCase{kMax / 100, kMax / 50, 50}, PercentCase{1ULL << 62, 1ULL << 63, 50}),
    // One name a pair: "999_of_1000", "0_of_unknown".
    [](const auto& instance) {
      // gtest refuses duplicate names within an instantiation, so a pair of received and total can
      // be listed only once.
      const auto& c = instance.param;
      return std::to_string(c.received) + "_of_" +
             (c.total ? std::to_string(*c.total) : std::string{"unknown"});
    });

// A download seen chunk by chunk: the percent each chunk leaves behind and whether it was
// a change worth publishing.
struct Step {
  std::uint64_t chunk;
  // The expected return value of add() for this chunk.
  bool published;
  std::optional<std::uint8_t> percent;
};

struct TrackerCase {
  std::string name;
  std::optional<std::uint64_t> total;
  std::vector<Step> steps;
};

class Tracker : public ::testing::TestWithParam<TrackerCase> {};

TEST_P(Tracker, PublishesOnlyWhenThePercentChanges) {
  ProgressTracker tracker(GetParam().total);
  // Before the first chunk there is no percent, even with a known total. That is why a first chunk
  // that only reaches 0 is still a change and gets published.
  EXPECT_EQ(tracker.percent(), std::nullopt);
  // Summed separately from the tracker, so that received() is checked against an independent
  // count.
  std::uint64_t received = 0;
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const auto& step = GetParam().steps[i];
    received += step.chunk;
    EXPECT_EQ(tracker.add(step.chunk), step.published) << "chunk " << i;
    EXPECT_EQ(tracker.percent(), step.percent) << "chunk " << i;
    EXPECT_EQ(tracker.received(), received) << "chunk " << i;
  }
}

// TinyFirstChunk shows the rule: of 10000 bytes, 5 gives 0 and is published, 95 is still 0 and
// stays silent, 100 gives 1 and is published. Without a usable total nothing is published, though
// bytes are still counted. The last HugeTotal chunk brings the sum to exactly kMax.
INSTANTIATE_TEST_SUITE_P(
    Downloads, Tracker,
    ::testing::Values(
        TrackerCase{"NoContentLength",
                    std::nullopt,
                    {{100, false, std::nullopt}, {5000, false, std::nullopt}}},
        TrackerCase{"ContentLengthZero", 0, {{100, false, std::nullopt}, {1, false, std::nullopt}}},
        TrackerCase{"PlusSignedLength",
                    parse_content_length("+100"),
                    {{25, true, 25}, {25, true, 50}, {50, true, 100}}},
        TrackerCase{"BodyShorterThanItsLength", 1000, {{100, true, 10}, {150, true, 25}}},
        TrackerCase{"MoreThanItsLength",
                    100,
                    {{60, true, 60}, {60, true, 100}, {10, false, 100}, {1000, false, 100}}},
        TrackerCase{"TinyFirstChunk", 10000, {{5, true, 0}, {90, false, 0}, {5, true, 1}}},
        TrackerCase{"SingleChunk", 4096, {{4096, true, 100}}},
        TrackerCase{"ManySmallChunks",
                    1000,
                    {{3, true, 0}, {3, false, 0}, {3, false, 0}, {3, true, 1}, {988, true, 100}}},
        TrackerCase{"EmptyChunk", 100, {{0, true, 0}, {0, false, 0}, {100, true, 100}}},
        TrackerCase{
            "HugeTotal",
            kMax,
            {{1ULL << 62, true, 25}, {1ULL << 62, true, 50}, {kMax - (1ULL << 63), true, 100}}}),
    test::CaseName{});

// A wrapping sum of kMax and kMax would be kMax - 1, which is still far above the total and so
// still 100 percent. Only the received() check can tell saturation from wrapping here.
TEST(Tracker, ByteCountSaturatesInsteadOfWrapping) {
  ProgressTracker tracker(1000);
  EXPECT_TRUE(tracker.add(kMax));
  EXPECT_FALSE(tracker.add(kMax));
  EXPECT_EQ(tracker.received(), kMax);
  EXPECT_EQ(tracker.percent(), 100);
}

struct StatusCase {
  std::string name;
  UpdateStatus status;
  std::string json;
};

class StatusJson : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusJson, IsCompactWithThePhaseFirst) {
  // Compared as text, not as parsed JSON, so key order and spacing count too.
  EXPECT_EQ(to_json(GetParam().status).dump(), GetParam().json);
}

// An unknown percent is written as null, not left out, and stays distinct from 0. Phases without a
// version or percent omit those keys entirely.
INSTANTIATE_TEST_SUITE_P(
    Phases, StatusJson,
    ::testing::Values(StatusCase{"Checking", UpdateStatus::checking(), R"({"phase":"checking"})"},
                      StatusCase{"UpToDate", UpdateStatus::up_to_date(), R"({"phase":"upToDate"})"},
                      StatusCase{"Offline", UpdateStatus::offline(), R"({"phase":"offline"})"},
                      StatusCase{"DownloadingWithoutAPercent",
                                 UpdateStatus::downloading("0.4.0", std::nullopt),
                                 R"({"phase":"downloading","version":"0.4.0","percent":null})"},
                      StatusCase{"DownloadingAt42", UpdateStatus::downloading("0.4.0", 42),
                                 R"({"phase":"downloading","version":"0.4.0","percent":42})"},
                      StatusCase{"DownloadingAtZero", UpdateStatus::downloading("0.4.0", 0),
                                 R"({"phase":"downloading","version":"0.4.0","percent":0})"},
                      StatusCase{"Installing", UpdateStatus::installing("0.4.0"),
                                 R"({"phase":"installing","version":"0.4.0"})"}),
    test::CaseName{});

}  // namespace
}  // namespace brivex::updater
