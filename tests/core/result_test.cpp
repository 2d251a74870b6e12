#include "core/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace brivex {
namespace {

using Number = Expected<int, std::string>;

Number parse(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return fail("not a number: " + text);
  }
  return std::stoi(text);
}

Number positive(int n) {
  if (n <= 0) return fail(std::string{"not positive"});
  return n;
}

// Each step records that it ran, so that a step an error skips is seen skipped.
struct Steps {
  std::vector<std::string> ran;
};

TEST(ResultTest, AndThenRunsTheNextStepOnlyOnAValueAndPassesTheFirstErrorOn) {
  struct Case {
    std::string input;
    std::string outcome;  // the value as text, or the error
    std::vector<std::string> ran;
  };
  const std::vector<Case> cases = {
      {"42", "84", {"positive", "twice"}},
      {"0", "not positive", {"positive"}},
      {"x", "not a number: x", {}},
  };
  for (const auto& c : cases) {
    Steps steps;
    auto result = parse(c.input)
                      .and_then([&](int n) {
                        steps.ran.push_back("positive");
                        return positive(n);
                      })
                      .transform([&](int n) {
                        steps.ran.push_back("twice");
                        return 2 * n;
                      });
    EXPECT_EQ(result ? std::to_string(*result) : result.error(), c.outcome) << c.input;
    EXPECT_EQ(steps.ran, c.ran) << c.input;
  }
}

TEST(ResultTest, TransformMapsTheValueIncludingToVoidAndLeavesAnErrorAlone) {
  EXPECT_EQ(*parse("7").transform([](int n) { return std::string(static_cast<size_t>(n), '*'); }),
            "*******");
  int seen = 0;
  Expected<void, std::string> done = parse("5").transform([&](int n) { seen = n; });
  EXPECT_TRUE(done);
  EXPECT_EQ(seen, 5);
  bool called = false;
  auto failed = parse("?").transform([&](int) {
    called = true;
    return 1.5;
  });
  static_assert(std::is_same_v<decltype(failed), Expected<double, std::string>>);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "not a number: ?");
  EXPECT_FALSE(called);
}

TEST(ResultTest, OrElseTriesAgainOnAnErrorAndTransformErrorRetypesIt) {
  auto fallback = [](const std::string&) -> Number { return 1; };
  EXPECT_EQ(*parse("x").or_else(fallback), 1);
  EXPECT_EQ(*parse("3").or_else([](const std::string&) -> Number {
    ADD_FAILURE() << "a value never reaches or_else";
    return 0;
  }),
            3);
  EXPECT_EQ(
      parse("x").or_else([](const std::string& e) -> Number { return fail(e + "!"); }).error(),
      "not a number: x!");

  auto sized = parse("nope").transform_error([](const std::string& e) { return e.size(); });
  static_assert(std::is_same_v<decltype(sized), Expected<int, std::size_t>>);
  EXPECT_EQ(sized.error(), std::string{"not a number: nope"}.size());
  EXPECT_EQ(*parse("9").transform_error([](const std::string& e) { return e.size(); }), 9);
}

TEST(ResultTest, VoidResultsChainAndMoveOnlyValuesMoveThrough) {
  using Step = Expected<void, std::string>;
  std::vector<int> order;
  Step ok = Step().and_then([&]() -> Step {
    order.push_back(1);
    return {};
  });
  EXPECT_TRUE(ok);
  Step broken = Step(fail(std::string{"first"})).and_then([&]() -> Step {
    order.push_back(2);
    return {};
  });
  EXPECT_EQ(broken.error(), "first");
  EXPECT_EQ(Step(fail(std::string{"lost"}))
                .or_else([](const std::string&) -> Step { return {}; })
                .has_value(),
            true);
  auto counted = Step().transform([] { return 3; });
  EXPECT_EQ(*counted, 3);
  EXPECT_EQ(order, (std::vector<int>{1}));

  using Owned = Expected<std::unique_ptr<int>, std::string>;
  auto doubled = Owned(std::make_unique<int>(21))
                     .and_then([](std::unique_ptr<int> p) -> Owned {
                       *p *= 2;
                       return p;
                     })
                     .transform([](std::unique_ptr<int> p) { return *p; });
  EXPECT_EQ(*doubled, 42);
}

}  // namespace
}  // namespace brivex
