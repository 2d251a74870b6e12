#include "core/race.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/named_case.hpp"
#include "support/run_task.hpp"

namespace brivex {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::PrintTo;

// What became of a raced piece of work: whether it began, and whether it had ended when
// the race answered.
struct Probe {
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
};

struct EndMark {
  std::shared_ptr<Probe> probe;
  ~EndMark() { probe->ended = true; }
};

enum class Work { Value, Forever, FiresTheToken, Throws, ValueFromAnotherThread };
enum class Token { None, Fresh, FiredBefore };
enum class Deadline { None, Past, Short, Far };

// A short deadline keeps the suite quick, but on a loaded machine it may pass before the work
// has begun, and the race then never starts it (as for a past deadline). The case then runs
// again with a deadline twice as far, until the work has begun first, which a deadline longer
// than any stall of the test's threads makes certain; whatever the deadline, work that never
// ends loses to it.
constexpr auto kShortestDeadline = 20ms;
constexpr auto kLongestDeadline = 30s;

asio::awaitable<int> work(Work kind, std::shared_ptr<Probe> probe,
                          std::shared_ptr<CancelToken> token) {
  probe->started = true;
  EndMark mark{probe};
  switch (kind) {
    case Work::Value: co_return 7;
    case Work::Throws: throw std::runtime_error("work failed");
    case Work::FiresTheToken: token->fire(); [[fallthrough]];
    case Work::Forever: {
      // Rung by nobody: ends only when the race cancels it.
      Doorbell never{co_await asio::this_coro::executor};
      (void)co_await never.wait();
      co_return -1;
    }
    case Work::ValueFromAnotherThread: {
      auto answer = std::make_shared<AsyncQueue<int>>(1);
      std::thread([answer] { (void)answer->push(11); }).detach();
      co_return (co_await answer->receive()).value_or(-1);
    }
  }
  co_return -1;
}

struct RaceCase {
  std::string name;
  Work work;
  Token token;
  Deadline deadline;
  std::string outcome;  // "value N", "cancelled", "timed out"
  bool started;
};

std::string outcome_text(const Expected<int, Interruption>& raced) {
  if (raced) return "value " + std::to_string(*raced);
  return raced.error() == Interruption::Cancelled ? "cancelled" : "timed out";
}

class RaceTest : public ::testing::TestWithParam<RaceCase> {};

TEST_P(RaceTest, TheFirstToEndDecidesAndTheWorkHasEndedWhenTheRaceAnswers) {
  const auto& c = GetParam();
  for (auto shortly = std::chrono::milliseconds{kShortestDeadline};; shortly *= 2) {
    auto probe = std::make_shared<Probe>();
    std::shared_ptr<CancelToken> token;
    if (c.token != Token::None || c.work == Work::FiresTheToken) token = CancelToken::make();
    if (c.token == Token::FiredBefore) token->fire();
    std::optional<Clock::time_point> deadline;
    switch (c.deadline) {
      case Deadline::None: break;
      case Deadline::Past: deadline = Clock::now() - 1ms; break;
      case Deadline::Short: deadline = Clock::now() + shortly; break;
      case Deadline::Far: deadline = Clock::now() + 1min; break;
    }
    const auto raced = test::run(race(work(c.work, probe, token), token, deadline));
    EXPECT_EQ(outcome_text(raced), c.outcome);
    EXPECT_EQ(probe->ended.load(), probe->started.load())
        << "a started work has ended by the answer";
    if (c.deadline == Deadline::Short && !probe->started && shortly < kLongestDeadline) {
      continue;  // the deadline passed before the work began: the work never started
    }
    EXPECT_EQ(probe->started.load(), c.started);
    break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RaceTest,
    ::testing::Values(RaceCase{"ValueWithNothingElse", Work::Value, Token::None, Deadline::None,
                               "value 7", true},
                      RaceCase{"ValueBeforeAFarDeadline", Work::Value, Token::Fresh, Deadline::Far,
                               "value 7", true},
                      RaceCase{"ValueFromAnotherThread", Work::ValueFromAnotherThread, Token::Fresh,
                               Deadline::Far, "value 11", true},
                      RaceCase{"TokenFiredBeforeNeverStarts", Work::Value, Token::FiredBefore,
                               Deadline::Far, "cancelled", false},
                      RaceCase{"DeadlinePastNeverStarts", Work::Value, Token::Fresh, Deadline::Past,
                               "timed out", false},
                      RaceCase{"TokenCountsBeforeAPastDeadline", Work::Value, Token::FiredBefore,
                               Deadline::Past, "cancelled", false},
                      RaceCase{"TokenFiredDuringTheWork", Work::FiresTheToken, Token::Fresh,
                               Deadline::Far, "cancelled", true},
                      RaceCase{"TokenFiredWithoutADeadline", Work::FiresTheToken, Token::Fresh,
                               Deadline::None, "cancelled", true},
                      RaceCase{"DeadlinePassesDuringTheWork", Work::Forever, Token::Fresh,
                               Deadline::Short, "timed out", true},
                      RaceCase{"DeadlineWithoutAToken", Work::Forever, Token::None, Deadline::Short,
                               "timed out", true}),
    test::CaseName{});

TEST(RaceTest, VoidWorkAndTheWorksExceptionWhenItEndsFirst) {
  bool ran = false;
  auto done = test::run(race(
      [](bool& flag) -> asio::awaitable<void> {
        flag = true;
        co_return;
      }(ran),
      CancelToken::make(), Clock::now() + 1min));
  EXPECT_TRUE(done);
  EXPECT_TRUE(ran);

  auto probe = std::make_shared<Probe>();
  EXPECT_THROW((void)test::run(race(work(Work::Throws, probe, nullptr), nullptr)),
               std::runtime_error);
  EXPECT_TRUE(probe->ended);
}

// The race's own cancellation (its caller's slot, from another thread) ends the work and
// answers Cancelled, never the work's value of a cut-short wait.
TEST(RaceTest, CancellingTheRaceItselfEndsTheWorkAndAnswersCancelled) {
  auto probe = std::make_shared<Probe>();
  auto strand = asio::make_strand(runtime::context());
  asio::cancellation_signal signal;
  auto future = asio::co_spawn(strand, race(work(Work::Forever, probe, nullptr), nullptr),
                               asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  while (!probe->started) std::this_thread::sleep_for(1ms);
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
  const auto raced = future.get();
  EXPECT_EQ(outcome_text(raced), "cancelled");
  EXPECT_TRUE(probe->ended);
}

}  // namespace
}  // namespace brivex
