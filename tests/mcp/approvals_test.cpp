#include "mcp/approvals.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <random>
#include <thread>
#include <variant>

#include "core/async_queue.hpp"
#include "core/runtime.hpp"
#include "mcp/server_state.hpp"
#include "profiles/store.hpp"
#include "support/temp_dir.hpp"

namespace brivex::mcp {
namespace {

using namespace std::chrono_literals;
using Decision = ApprovalDecision::Kind;
// How long a case waits for what always comes (a request shown, a call's end): only a fault
// reaches it, whatever the machine's load.
constexpr auto kPatience = std::chrono::minutes(1);
// An approval's wait that no case outlasts: where a case lets something else decide, the
// wait's own expiry cannot come first.
constexpr std::chrono::milliseconds kNoExpiry = std::chrono::minutes(10);
using Outcome = Expected<ApprovalResult, ApprovalError>;

// Stands in for the assistant's SSH connection: closing `ended` is its end.
using Ended = AsyncQueue<bool>;

boost::asio::awaitable<void> until_closed(std::shared_ptr<Ended> ended,
                                          std::shared_ptr<std::atomic<int>> waits) {
  (void)co_await ended->receive();
  --*waits;
}

// The end of `ended`; `waits` counts the waits on it still going.
ConnectionEnd end_of(std::shared_ptr<Ended> ended, std::shared_ptr<std::atomic<int>> waits) {
  return [ended = std::move(ended), waits = std::move(waits)] {
    ++*waits;
    return until_closed(ended, waits);
  };
}

// A tool context whose page records every event it is handed, and can be told to refuse
// the requests it is shown.
class Approvals : public ::testing::Test {
 protected:
  void SetUp() override {
    context->approvals.timings.wait = kNoExpiry;
    subscribe();
  }

  void TearDown() override {
    // Nothing may be left waiting on the shared runtime once a case is over.
    context->approvals.stop();
    unsubscribe();
  }

  void subscribe() {
    context->events.subscribe([this](McpEvent event) {
      std::lock_guard events_lock{mutex};
      const bool refuse = std::holds_alternative<ApprovalRequestedEvent>(event) && refuse_requests;
      events.push_back(std::move(event));
      changed.notify_all();
      return !refuse;
    });
  }

  void unsubscribe() { context->events.subscribe(nullptr); }

  static ApprovalRequest batch(std::string profile) {
    return ApprovalRequest{std::move(profile), "deploy", std::nullopt, {"uptime"}, false, 120};
  }

  std::future<Outcome> start(ApprovalRequest request,
                             std::shared_ptr<CancelToken> cancel = CancelToken::make(),
                             ConnectionEnd connection_end = {}) {
    return boost::asio::co_spawn(
        runtime::context(), ask(std::move(request), std::move(cancel), std::move(connection_end)),
        boost::asio::use_future);
  }

  // request_approval over this record's approvals and page.
  boost::asio::awaitable<Outcome> ask(ApprovalRequest request, std::shared_ptr<CancelToken> cancel,
                                      ConnectionEnd connection_end) {
    return request_approval({context, &context->approvals}, {context, &context->events},
                            std::move(request), std::move(cancel), std::move(connection_end));
  }

  Outcome request(ApprovalRequest request) { return start(std::move(request)).get(); }

  // Waits until the page has been shown a request for `profile` with an id above `after`;
  // returns that id.
  std::uint64_t shown(const std::string& profile, std::uint64_t after = 0) {
    std::unique_lock lock{mutex};
    std::uint64_t id = 0;
    const bool seen = changed.wait_for(lock, kPatience, [&] {
      for (const auto& event : events) {
        const auto* requested = std::get_if<ApprovalRequestedEvent>(&event);
        if (requested != nullptr && requested->profile == profile && requested->id > after) {
          id = requested->id;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(seen) << "no request shown for " << profile;
    return id;
  }

  // The decisions the page was told for every closed approval, by id.
  std::multimap<std::uint64_t, Decision> closed() {
    std::lock_guard lock{mutex};
    std::multimap<std::uint64_t, Decision> result;
    for (const auto& event : events) {
      if (const auto* c = std::get_if<ApprovalClosedEvent>(&event))
        result.emplace(c->id, c->decision);
    }
    return result;
  }

  std::vector<McpEvent> recorded() {
    std::lock_guard lock{mutex};
    return events;
  }

  static ApprovalResult decided(std::future<Outcome>& pending) {
    EXPECT_EQ(pending.wait_for(kPatience), std::future_status::ready);
    auto outcome = pending.get();
    EXPECT_TRUE(outcome.has_value());
    return outcome ? *outcome : ApprovalResult{};
  }

  std::shared_ptr<ToolContext> context = std::make_shared<ToolContext>();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<McpEvent> events;
  std::atomic<bool> refuse_requests{false};
};

TEST_F(Approvals, SecondBatchForTheSameProfileIsRefusedAtOnceAndTheFirstStaysUntouched) {
  auto first = start(batch("web"));
  const auto id = shown("web");
  EXPECT_EQ(id, 1u);

  const auto second = request(batch("web"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), ApprovalError::AlreadyPending);
  EXPECT_EQ(approval_error_text(second.error()),
            "another approval is pending on this server, retry later");
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);

  answer(context->approvals, id, true, std::nullopt);
  EXPECT_EQ(decided(first).decision, ApprovalDecision::approved());

  // The refused batch took no id; the next one gets the following one.
  auto third = start(batch("web"));
  EXPECT_EQ(shown("web", id), 2u);
  answer(context->approvals, 2, false, std::nullopt);
  const auto result = decided(third);
  EXPECT_EQ(result.id, 2u);
  EXPECT_EQ(result.decision.kind, Decision::Rejected);
  EXPECT_EQ(closed(), (std::multimap<std::uint64_t, Decision>{{1, Decision::Approved},
                                                              {2, Decision::Rejected}}));
}

// The page loaded anew subscribes with a new channel: it is shown at once the requests that
// still wait for the user, and only those, and the user can answer them there.
TEST_F(Approvals, ANewSubscriberIsShownTheRequestsThatStillWait) {
  auto web = start(batch("web"));
  const auto web_id = shown("web");
  auto db = start(batch("db"));
  const auto db_id = shown("db");
  answer(context->approvals, db_id, false, std::nullopt);
  EXPECT_EQ(decided(db).decision.kind, Decision::Rejected);
  refuse_requests = true;  // a third request the page never saw is not kept
  EXPECT_EQ(request(batch("cache")).error(), ApprovalError::Unavailable);

  // Shared with the subscriber, which may outlive this body when a check fails.
  struct Page {
    std::mutex mutex;
    std::vector<McpEvent> events;
    std::vector<McpEvent> seen() {
      std::lock_guard lock{mutex};
      return events;
    }
  };
  auto reloaded = std::make_shared<Page>();
  context->events.subscribe([reloaded](McpEvent event) {
    std::lock_guard lock{reloaded->mutex};
    reloaded->events.push_back(std::move(event));
    return true;
  });
  auto seen = reloaded->seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto* again = std::get_if<ApprovalRequestedEvent>(&seen.front());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->id, web_id);
  EXPECT_EQ(again->profile, "web");
  EXPECT_EQ(again->commands, std::vector<std::string>{"uptime"});
  EXPECT_FALSE(again->automatic);

  answer(context->approvals, web_id, true, std::nullopt);
  EXPECT_EQ(decided(web).decision, ApprovalDecision::approved());
  seen = reloaded->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ApprovalClosedEvent>(seen.back()));
  // The subscriber the page had before hears nothing more.
  EXPECT_EQ(closed().count(web_id), 0u);
}

TEST_F(Approvals, RequestShowsTheBatchByteForByte) {
  ApprovalRequest request{"db \"main\" ñ",
                          "root",
                          "/srv/app dir/",
                          {"  echo 'a'  ", "printf 'x\\n' \r\n | tee /tmp/y\t", "\xff\xfe raw",
                           "cat <<EOF\nline\nEOF\n"},
                          true,
                          600};
  auto pending = start(request);
  const auto id = shown(request.profile);
  answer(context->approvals, id, true, std::nullopt);
  (void)decided(pending);

  const auto all = recorded();
  ASSERT_FALSE(all.empty());
  const auto* event = std::get_if<ApprovalRequestedEvent>(&all.front());
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->profile, request.profile);
  EXPECT_EQ(event->user, request.user);
  EXPECT_EQ(event->cwd, request.cwd);
  EXPECT_EQ(event->commands, request.commands);
  EXPECT_TRUE(event->elevated);
  EXPECT_EQ(event->timeout_secs, 600u);
  EXPECT_FALSE(event->automatic);
}

struct AnswerCase {
  const char* name;
  bool approved;
  std::optional<std::string> reason;
  ApprovalDecision expected;
  const char* text;  // what the call ends with; empty when it goes on
};

class Answers : public Approvals, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Answers, ReachTheWaitingCallAndThePageSeesOnlyTheKind) {
  const auto& c = GetParam();
  auto pending = start(batch("web"));
  const auto id = shown("web");
  answer(context->approvals, id, c.approved, c.reason);
  const auto result = decided(pending);
  EXPECT_EQ(result.id, id);
  EXPECT_EQ(result.decision, c.expected);
  EXPECT_EQ(decision_text(result.decision), c.text);

  const auto all = recorded();
  ASSERT_EQ(all.size(), 2u);
  // The closing event holds the kind only: a rejection's reason never reaches the page.
  const auto json = to_json(all[1]).dump();
  EXPECT_EQ(json, R"({"type":"approvalClosed","id":1,"decision":")" +
                      std::string{c.approved ? "approved" : "rejected"} + R"("})");
}

INSTANTIATE_TEST_SUITE_P(
    , Answers,
    ::testing::Values(AnswerCase{"ApprovedIgnoresTheReason", true, "looks fine",
                                 ApprovalDecision::approved(), ""},
                      AnswerCase{"RejectedWithoutReason", false, std::nullopt,
                                 ApprovalDecision::rejected(std::nullopt), "rejected by the user"},
                      AnswerCase{"RejectedKeepsTheReasonUnchanged", false, "  disk is full \n",
                                 ApprovalDecision::rejected("  disk is full \n"),
                                 "rejected by the user: disk is full"},
                      AnswerCase{"RejectedWithBlankReason", false, " \t ",
                                 ApprovalDecision::rejected(" \t "), "rejected by the user"}),
    [](const auto& instance) { return std::string{instance.param.name}; });

TEST_F(Approvals, AnswerForAnIdThatNoLongerWaitsChangesNothing) {
  context->approvals.timings.wait = 50ms;
  auto expired = start(batch("web"));
  const auto first = decided(expired);
  EXPECT_EQ(first.decision, ApprovalDecision::expired());
  EXPECT_EQ(decision_text(first.decision), "approval timed out");

  context->approvals.timings.wait = kNoExpiry;
  auto next = start(batch("web"));
  const auto id = shown("web", first.id);
  EXPECT_EQ(id, 2u);
  for (const std::uint64_t unknown : {first.id, std::uint64_t{99}}) {
    answer(context->approvals, unknown, true, std::nullopt);
    EXPECT_FALSE(context->approvals.decide(unknown, ApprovalDecision::approved()));
  }
  EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout);

  answer(context->approvals, id, false, "no");
  EXPECT_EQ(decided(next).decision, ApprovalDecision::rejected("no"));
  EXPECT_EQ(closed(), (std::multimap<std::uint64_t, Decision>{{1, Decision::Expired},
                                                              {2, Decision::Rejected}}));
}

TEST_F(Approvals, AutomaticApprovalShowsAndClosesTheBatchWithoutWaiting) {
  context->approvals.set_auto_approve(true);
  for (std::uint64_t expected = 1; expected <= 2; ++expected) {
    // No entry is made: the same profile is approved again straight away.
    const auto result = request(batch("web"));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->id, expected);
    EXPECT_EQ(result->decision, ApprovalDecision::approved());
  }
  const auto all = recorded();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_TRUE(std::get<ApprovalRequestedEvent>(all[0]).automatic);
  EXPECT_EQ(std::get<ApprovalClosedEvent>(all[1]).decision, Decision::Approved);
  EXPECT_EQ(std::get<ApprovalRequestedEvent>(all[2]).id, 2u);
}

TEST_F(Approvals, SwitchingAutomaticApprovalOnApprovesEveryWaitingBatch) {
  std::vector<std::future<Outcome>> waiting;
  for (const char* profile : {"a", "b", "c"}) {
    waiting.push_back(start(batch(profile)));
    (void)shown(profile);
  }
  context->approvals.set_auto_approve(false);  // switched off: nothing happens
  EXPECT_EQ(waiting[0].wait_for(30ms), std::future_status::timeout);

  context->approvals.set_auto_approve(true);
  EXPECT_TRUE(context->approvals.auto_approve);
  for (auto& one : waiting) EXPECT_EQ(decided(one).decision, ApprovalDecision::approved());
  EXPECT_EQ(closed(),
            (std::multimap<std::uint64_t, Decision>{
                {1, Decision::Approved}, {2, Decision::Approved}, {3, Decision::Approved}}));
}

TEST_F(Approvals, StopCancelsEveryWaitingBatchAndRefusesNewOnesUntilRestart) {
  std::vector<std::future<Outcome>> waiting;
  for (const char* profile : {"a", "b", "c"}) {
    waiting.push_back(start(batch(profile)));
    (void)shown(profile);
  }
  context->approvals.stop();
  for (auto& one : waiting) EXPECT_EQ(decided(one).decision, ApprovalDecision::cancelled());
  EXPECT_EQ(closed(),
            (std::multimap<std::uint64_t, Decision>{
                {1, Decision::Cancelled}, {2, Decision::Cancelled}, {3, Decision::Cancelled}}));

  // Stopped wins over automatic approval switched on meanwhile, and takes no id.
  context->approvals.set_auto_approve(true);
  const auto refused = request(batch("a"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ApprovalError::Stopped);
  EXPECT_EQ(approval_error_text(refused.error()), "cancelled: the Brivex MCP server is stopped");
  context->approvals.stop();
  EXPECT_FALSE(context->approvals.auto_approve);

  context->approvals.restart();
  auto again = start(batch("a"));
  EXPECT_EQ(shown("a", 1), 4u);
  context->approvals.stop();
  const auto result = decided(again);
  EXPECT_EQ(result.decision, ApprovalDecision::cancelled());
  EXPECT_EQ(decision_text(result.decision), "cancelled: the server was disconnected");
}

TEST_F(Approvals, WithdrawCancelsOnlyThatProfilesBatch) {
  auto web = start(batch("web"));
  auto db = start(batch("db"));
  (void)shown("web");
  const auto db_id = shown("db");
  context->approvals.withdraw("web");
  context->approvals.withdraw("nothing here");
  EXPECT_EQ(decided(web).decision, ApprovalDecision::cancelled());
  EXPECT_EQ(db.wait_for(30ms), std::future_status::timeout);
  answer(context->approvals, db_id, true, std::nullopt);
  EXPECT_EQ(decided(db).decision, ApprovalDecision::approved());
}

TEST_F(Approvals, CancellationTokenClosesTheApprovalAsCancelled) {
  auto token = CancelToken::make();
  auto pending = start(batch("web"), token);
  const auto id = shown("web");
  token->fire();
  ASSERT_EQ(pending.wait_for(kPatience), std::future_status::ready);
  const auto outcome = pending.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), ApprovalError::Interrupted);
  EXPECT_EQ(approval_error_text(outcome.error()),
            "cancelled: the request was cancelled or the Brivex MCP server stopped");
  EXPECT_EQ(closed(), (std::multimap<std::uint64_t, Decision>{{id, Decision::Cancelled}}));

  // Its entry is gone: the profile takes a new batch, and a late answer does nothing.
  answer(context->approvals, id, true, std::nullopt);
  auto next = start(batch("web"));
  EXPECT_EQ(shown("web", id), 2u);
  context->approvals.withdraw("web");
  EXPECT_EQ(decided(next).id, 2u);

  // A token that has already fired asks nothing and takes no id.
  const auto early = start(batch("web"), token).get();
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error(), ApprovalError::Interrupted);
  EXPECT_EQ(recorded().size(), 4u);
}

TEST_F(Approvals, CancelledAwaitClosesTheApprovalAsCancelled) {
  // A cancellation signal is not thread-safe: it is emitted on the strand the call runs on.
  auto strand = boost::asio::make_strand(runtime::context());
  boost::asio::cancellation_signal signal;
  auto pending = boost::asio::co_spawn(
      strand, ask(batch("web"), CancelToken::make(), {}),
      boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
  const auto id = shown("web");
  boost::asio::post(strand, [&] { signal.emit(boost::asio::cancellation_type::terminal); });
  ASSERT_EQ(pending.wait_for(kPatience), std::future_status::ready);
  const auto outcome = pending.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), ApprovalError::Interrupted);
  EXPECT_EQ(closed(), (std::multimap<std::uint64_t, Decision>{{id, Decision::Cancelled}}));
}

TEST_F(Approvals, WithoutAPageTheRequestIsUnavailable) {
  unsubscribe();
  const auto none = request(batch("web"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), ApprovalError::Unavailable);
  EXPECT_EQ(approval_error_text(none.error()), "Brivex cannot show the approval right now");

  // A page that refuses the request: withdrawn, no closing event, but the id is spent.
  subscribe();
  refuse_requests = true;
  const auto refused = request(batch("web"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ApprovalError::Unavailable);
  const auto all = recorded();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(std::get<ApprovalRequestedEvent>(all[0]).id, 1u);

  refuse_requests = false;
  auto next = start(batch("web"));  // the withdrawn entry no longer blocks the profile
  EXPECT_EQ(shown("web", 1), 2u);
  context->approvals.withdraw("web");
  EXPECT_EQ(decided(next).id, 2u);
}

TEST_F(Approvals, LostConnectionCancelsTheWaitingBatch) {
  auto ended = std::make_shared<Ended>();
  auto waits = std::make_shared<std::atomic<int>>(0);
  auto pending = start(batch("web"), CancelToken::make(), end_of(ended, waits));
  (void)shown("web");
  EXPECT_EQ(pending.wait_for(30ms), std::future_status::timeout);
  ended->close();
  const auto result = decided(pending);
  EXPECT_EQ(result.decision, ApprovalDecision::cancelled());

  const auto all = recorded();
  ASSERT_EQ(all.size(), 3u);
  const auto* connection = std::get_if<ConnectionEvent>(&all[1]);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->profile, "web");
  EXPECT_FALSE(connection->open);
  EXPECT_EQ(std::get<ApprovalClosedEvent>(all[2]).decision, Decision::Cancelled);
  EXPECT_EQ(waits->load(), 0);

  // A connection that has already ended cancels the batch as soon as it is shown.
  auto late = start(batch("web"), CancelToken::make(), end_of(ended, waits));
  EXPECT_EQ(decided(late).decision, ApprovalDecision::cancelled());
}

TEST_F(Approvals, LiveConnectionKeepsTheBatchWaitingAndTheWatchEndsWithTheWait) {
  auto ended = std::make_shared<Ended>();
  auto waits = std::make_shared<std::atomic<int>>(0);
  auto pending = start(batch("web"), CancelToken::make(), end_of(ended, waits));
  const auto id = shown("web");
  EXPECT_EQ(pending.wait_for(30ms), std::future_status::timeout);
  answer(context->approvals, id, true, std::nullopt);
  EXPECT_EQ(decided(pending).decision, ApprovalDecision::approved());
  // The wait on the connection was cancelled and awaited before the call went on.
  EXPECT_EQ(waits->load(), 0);
  EXPECT_EQ(closed(), (std::multimap<std::uint64_t, Decision>{{id, Decision::Approved}}));
}

// Every decider at once, over and over: each shown approval ends with exactly one closing
// event, and the call's result says the same as that event.
TEST_F(Approvals, ExactlyOneDecisionReachesEachRequestWhateverTheRace) {
  std::mt19937 random{12345};
  std::uint64_t last = 0;
  for (int round = 0; round < 150; ++round) {
    context->approvals.restart();
    context->approvals.set_auto_approve(false);
    context->approvals.timings.wait = std::chrono::milliseconds(1 + random() % 4);
    auto token = CancelToken::make();
    auto ended = std::make_shared<Ended>();
    auto pending = start(batch("web"), token, end_of(ended, std::make_shared<std::atomic<int>>(0)));
    const auto id = shown("web", last);

    std::vector<std::function<void()>> deciders = {
        [&] { answer(context->approvals, id, true, std::nullopt); },
        [&] { answer(context->approvals, id, false, "no"); },
        [&] { context->approvals.withdraw("web"); },
        [&] { context->approvals.set_auto_approve(true); },
        [&] { context->approvals.stop(); },
        [&] { token->fire(); },
        [&] { ended->close(); },
    };
    std::shuffle(deciders.begin(), deciders.end(), random);
    std::vector<std::thread> threads;
    for (auto& decider : deciders) threads.emplace_back(decider);
    for (auto& thread : threads) thread.join();

    ASSERT_EQ(pending.wait_for(kPatience), std::future_status::ready) << "round " << round;
    const auto outcome = pending.get();
    const auto ends = closed();
    ASSERT_EQ(ends.count(id), 1u) << "round " << round;
    const Decision told = ends.find(id)->second;
    if (outcome) {
      EXPECT_EQ(outcome->id, id);
      EXPECT_EQ(outcome->decision.kind, told) << "round " << round;
    } else {
      EXPECT_EQ(outcome.error(), ApprovalError::Interrupted) << "round " << round;
      EXPECT_EQ(told, Decision::Cancelled) << "round " << round;
    }

    // Whatever won, the profile is free again.
    context->approvals.restart();
    context->approvals.set_auto_approve(false);
    context->approvals.timings.wait = kNoExpiry;
    auto next = start(batch("web"));
    last = shown("web", id);
    EXPECT_EQ(last, id + 1) << "round " << round;
    context->approvals.withdraw("web");
    EXPECT_EQ(decided(next).decision, ApprovalDecision::cancelled()) << "round " << round;
  }
}

// The timed wait alone: each way it can end, with the parts that lost the race cancelled
// and awaited before it returns.
struct WaitParts {
  std::shared_ptr<DecisionQueue> decisions = make_decision_queue();
  std::shared_ptr<CancelToken> token = CancelToken::make();
  std::shared_ptr<Ended> ended = std::make_shared<Ended>();
  std::shared_ptr<std::atomic<int>> waits = std::make_shared<std::atomic<int>>(0);
  boost::asio::strand<boost::asio::io_context::executor_type> strand =
      boost::asio::make_strand(runtime::context());
  boost::asio::cancellation_signal signal;

  void cancel_wait() {
    std::promise<void> emitted;
    boost::asio::post(strand, [&] {
      signal.emit(boost::asio::cancellation_type::terminal);
      emitted.set_value();
    });
    emitted.get_future().wait();
  }
};

struct WaitCase {
  const char* name;
  std::chrono::milliseconds limit;
  std::function<void(WaitParts&)> before;  // before the wait starts
  std::function<void(WaitParts&)> during;  // once it waits
  WaitOutcome expected;
};

class DecisionWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(DecisionWait, EndsWithTheFirstPartAndCancelsTheOthers) {
  const auto& c = GetParam();
  WaitParts parts;
  if (c.before) c.before(parts);
  auto outcome = boost::asio::co_spawn(
      parts.strand,
      wait_for_decision(parts.decisions, c.limit, parts.token, end_of(parts.ended, parts.waits)),
      boost::asio::bind_cancellation_slot(parts.signal.slot(), boost::asio::use_future));
  if (c.during) {
    // Once the wait on the connection has begun, every part of the race is waiting.
    while (parts.waits->load() == 0 && outcome.wait_for(0ms) != std::future_status::ready) {
      std::this_thread::yield();
    }
    c.during(parts);
  }
  // A part that lost the race and was not cancelled would hold the wait: the limit, for one,
  // runs ten times longer than this.
  ASSERT_EQ(outcome.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(outcome.get(), c.expected);
  EXPECT_EQ(parts.waits->load(), 0);
}

using WaitKind = WaitOutcome::Kind;
const auto kLong = kNoExpiry;

INSTANTIATE_TEST_SUITE_P(
    , DecisionWait,
    ::testing::Values(
        WaitCase{"Decision",
                 kLong,
                 {},
                 [](WaitParts& p) { (void)p.decisions->push(ApprovalDecision::rejected("no")); },
                 {WaitKind::Decided, ApprovalDecision::rejected("no")}},
        WaitCase{"DecisionAlreadyQueued",
                 kLong,
                 [](WaitParts& p) { (void)p.decisions->push(ApprovalDecision::approved()); },
                 {},
                 {WaitKind::Decided, ApprovalDecision::approved()}},
        WaitCase{"QueueClosedWithoutDecision",
                 kLong,
                 {},
                 [](WaitParts& p) { p.decisions->close(); },
                 {WaitKind::Decided, ApprovalDecision::cancelled()}},
        WaitCase{"LimitPasses", 5ms, {}, {}, {WaitKind::Expired, ApprovalDecision::expired()}},
        WaitCase{"TokenFires",
                 kLong,
                 {},
                 [](WaitParts& p) { p.token->fire(); },
                 {WaitKind::Interrupted, {}}},
        WaitCase{"TokenFiredBefore",
                 kLong,
                 [](WaitParts& p) { p.token->fire(); },
                 {},
                 {WaitKind::Interrupted, {}}},
        WaitCase{"ConnectionEnds",
                 kLong,
                 {},
                 [](WaitParts& p) { p.ended->close(); },
                 {WaitKind::ConnectionEnded, ApprovalDecision::cancelled()}},
        WaitCase{"WaitCancelled",
                 kLong,
                 {},
                 [](WaitParts& p) { p.cancel_wait(); },
                 {WaitKind::Interrupted, {}}}),
    [](const auto& instance) { return std::string{instance.param.name}; });

struct TextCase {
  const char* name;
  ApprovalDecision decision;
  const char* text;
  AuditOutcome outcome;
};

class DecisionTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(DecisionTexts, NameHowTheCallEnds) {
  EXPECT_EQ(decision_text(GetParam().decision), GetParam().text);
  EXPECT_EQ(decision_outcome(GetParam().decision), GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(
    , DecisionTexts,
    ::testing::Values(TextCase{"Approved", ApprovalDecision::approved(), "",
                               AuditOutcome::Approved},
                      TextCase{"RejectedTrimsUnicodeSpace",
                               ApprovalDecision::rejected("\u00a0\u3000 wrong host \u2003"),
                               "rejected by the user: wrong host", AuditOutcome::Rejected},
                      TextCase{"RejectedEmpty", ApprovalDecision::rejected(""),
                               "rejected by the user", AuditOutcome::Rejected},
                      TextCase{"Expired", ApprovalDecision::expired(), "approval timed out",
                               AuditOutcome::Expired},
                      TextCase{"Cancelled", ApprovalDecision::cancelled(),
                               "cancelled: the server was disconnected", AuditOutcome::Cancelled}),
    [](const auto& instance) { return std::string{instance.param.name}; });

TEST(ApprovalErrors, OutcomesOfTheRefusals) {
  EXPECT_EQ(approval_error_outcome(ApprovalError::AlreadyPending), AuditOutcome::Error);
  EXPECT_EQ(approval_error_outcome(ApprovalError::Unavailable), AuditOutcome::Error);
  EXPECT_EQ(approval_error_outcome(ApprovalError::Stopped), AuditOutcome::Cancelled);
  EXPECT_EQ(approval_error_outcome(ApprovalError::Interrupted), AuditOutcome::Cancelled);
}

// The profile an approved batch was asked for, as profiles.toml may hold it by the time
// the user has answered.
struct RecheckCase {
  const char* name;
  std::optional<profiles::Profile> now;  // absent: profiles.toml is not a profile list
  std::string login_user;
  bool elevated;
  std::optional<std::string> refusal;
};

profiles::Profile web(std::optional<std::string> mcp_user = std::nullopt, bool mcp = true,
                      bool elevated = true, std::string name = "web") {
  return profiles::Profile{std::move(name),     "10.0.0.1", 22, "ops", {}, mcp,
                           std::move(mcp_user), elevated};
}

constexpr const char* kGone =
    "not run: the server is no longer available to Claude (its settings changed)";
constexpr const char* kUserChanged = "not run: Claude's login user for this server changed";

class Recheck : public ::testing::TestWithParam<RecheckCase> {};

TEST_P(Recheck, RefusesABatchWhoseProfileChanged) {
  const auto& c = GetParam();
  test::TempDir dir;
  const auto profiles_path = dir / "profiles.toml";
  if (c.now) {
    ASSERT_TRUE(profiles::write_profiles_file(profiles_path,
                                              {web(std::nullopt, true, true, "other"), *c.now}));
  } else {
    test::write_text(profiles_path, "profile = \"not a list\"\n");
  }
  EXPECT_EQ(recheck_after_approval(profiles_path, "web", c.login_user, c.elevated), c.refusal);
}

INSTANTIATE_TEST_SUITE_P(
    , Recheck,
    ::testing::Values(
        RecheckCase{"Unchanged", web(), "ops", true, std::nullopt},
        RecheckCase{"McpUserTrimmed", web("  bot\t"), "bot", false, std::nullopt},
        RecheckCase{"BlankMcpUserFallsBackToUser", web(" "), "ops", false, std::nullopt},
        RecheckCase{"Unreadable", std::nullopt, "ops", false, kGone},
        RecheckCase{"Removed", web(std::nullopt, true, true, "db"), "ops", false, kGone},
        RecheckCase{"NameInOtherCase", web(std::nullopt, true, true, "Web"), "ops", false, kGone},
        RecheckCase{"NoLongerForTheAssistant", web(std::nullopt, false), "ops", false, kGone},
        RecheckCase{"McpUserAdded", web("bot"), "ops", false, kUserChanged},
        RecheckCase{"UserComparedExactly", web(), "ops ", false, kUserChanged},
        RecheckCase{"ElevationWithdrawn", web(std::nullopt, true, false), "ops", true,
                    "not run: elevated commands are no longer allowed on this server"},
        RecheckCase{"ElevationNotAsked", web(std::nullopt, true, false), "ops", false,
                    std::nullopt}),
    [](const auto& instance) { return std::string{instance.param.name}; });

}  // namespace
}  // namespace brivex::mcp
