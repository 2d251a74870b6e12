// The session registry without sockets: the cap, idle expiry and what keeps a session.
#include "mcp/sessions.hpp"

#include <gtest/gtest.h>

namespace brivex::mcp {
namespace {

using namespace std::chrono_literals;

struct Registry : ::testing::Test {
  SessionClock::time_point t0 = SessionClock::now();
  SessionRegistry registry{{.max_sessions = 3, .idle_limit = 10min}};

  std::shared_ptr<Session> add(const std::string& id, SessionClock::time_point at) {
    auto session = std::make_shared<Session>(at);
    EXPECT_TRUE(registry.add(id, session, at)) << id;
    return session;
  }
};

TEST_F(Registry, AnIdleSessionExpiresAndEndsWhileABusyOneStays) {
  auto idle = add("idle", t0);
  auto calling = add("calling", t0);
  auto streaming = add("streaming", t0);
  calling->begin_use(t0);
  const auto token = calling->begin_call(RequestId{std::int64_t{1}});
  ASSERT_TRUE(streaming->open_stream());

  const auto later = t0 + 11min;
  EXPECT_EQ(registry.find("idle", later), nullptr);
  EXPECT_TRUE(idle->closed());
  EXPECT_EQ(registry.find("calling", later), calling);
  EXPECT_EQ(registry.find("streaming", later), streaming);
  EXPECT_FALSE(token->fired());

  // Once the call and the stream have ended, their idle time counts from then.
  calling->end_call(RequestId{std::int64_t{1}}, token);
  calling->end_use(later);
  streaming->close_stream();
  EXPECT_EQ(registry.find("calling", later + 9min), calling);
  EXPECT_EQ(registry.find("calling", later + 10min), nullptr);
  EXPECT_EQ(registry.find("streaming", later + 10min), nullptr) << "idle since it was made";
  EXPECT_EQ(registry.size(), 0u);
}

TEST_F(Registry, AFullRegistryEndsTheLeastRecentlyUsedIdleSessionOrRefuses) {
  auto first = add("first", t0);
  auto second = add("second", t0 + 1s);
  auto third = add("third", t0 + 2s);
  // Using the first makes the second the least recently used.
  first->begin_use(t0 + 3s);
  first->end_use(t0 + 3s);
  add("fourth", t0 + 4s);
  EXPECT_TRUE(second->closed());
  EXPECT_FALSE(first->closed());
  EXPECT_EQ(registry.size(), 3u);

  // Every session busy: the newcomer is refused and nothing ends.
  auto busy = [&](const std::string& id) {
    auto session = registry.find(id, t0 + 5s);
    ASSERT_NE(session, nullptr) << id;
    session->begin_use(t0 + 5s);
  };
  busy("first");
  busy("third");
  busy("fourth");
  EXPECT_FALSE(registry.add("fifth", std::make_shared<Session>(t0 + 6s), t0 + 6s));
  EXPECT_EQ(registry.size(), 3u);
  EXPECT_FALSE(third->closed());
}

TEST_F(Registry, EndingAllCancelsTheCallsAndTakesNoMore) {
  auto session = add("one", t0);
  const auto token = session->begin_call(RequestId{std::string{"x"}});
  registry.end_all();
  EXPECT_TRUE(token->fired());
  EXPECT_TRUE(session->closed());
  EXPECT_FALSE(registry.add("two", std::make_shared<Session>(t0), t0));
  // A call that begins on an ended session is cancelled at once.
  EXPECT_TRUE(session->begin_call(RequestId{std::int64_t{2}})->fired());
}

}  // namespace
}  // namespace brivex::mcp
