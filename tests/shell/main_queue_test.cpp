#include "shell/main_queue.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace brivex::shell {
namespace {

// A loop of its own on the test's thread: the queue's real wake-up, without a display.
class Loop {
 public:
  Loop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop() {
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  [[nodiscard]] GMainContext* context() const { return context_; }

  // Runs the loop until `queue` reaches a task posted now, i.e. until everything posted
  // before this call has run.
  void run_through(MainQueue& queue) {
    ASSERT_TRUE(queue.post(quit()));
    run();
  }
  // Runs the loop until a quit() task runs.
  void run() { g_main_loop_run(loop_); }
  [[nodiscard]] MainQueue::Task quit() {
    return [loop = loop_] { g_main_loop_quit(loop); };
  }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
};

// A message whose value is the text `text`, weighing its length.
PageMessage text(std::string text) {
  const std::size_t bytes = text.size();
  return PageMessage{1, VariantPtr{g_variant_ref_sink(g_variant_new_string(text.c_str()))}, bytes};
}

// The texts of a run, one after another.
std::string texts(const std::vector<PageMessage>& run) {
  std::string out;
  for (const auto& message : run) out += g_variant_get_string(message.value.get(), nullptr);
  return out;
}

// A page that notes each run in the shared log as "<name>:<its texts>".
struct Page final : PageTarget {
  Page(std::string page, std::vector<std::string>& shared) : name(std::move(page)), log(shared) {}
  void deliver(std::vector<PageMessage> run, Done done) override {
    log.push_back(name + ":" + texts(run));
    done();
  }
  std::string name;
  std::vector<std::string>& log;
};

TEST(MainQueueTest, MessagesQueuedTogetherGoAsOneRunAndTasksKeepTheirPlace) {
  Loop loop;
  auto queue = MainQueue::create(loop.context());
  std::vector<std::string> log;
  auto one = std::make_shared<Page>("one", log);
  auto two = std::make_shared<Page>("two", log);
  auto note = [&log](std::string what) { return [&log, what] { log.push_back(what); }; };

  ASSERT_TRUE(queue->post(note("A")));
  ASSERT_TRUE(queue->post_message(one, text("a();")));
  ASSERT_TRUE(queue->post_message(two, text("x();")));
  ASSERT_TRUE(queue->post_message(one, text("b();")));
  ASSERT_TRUE(queue->post(note("B")));
  ASSERT_TRUE(queue->post_message(one, text("c();")));
  loop.run_through(*queue);

  // Each page's messages in their order; nothing crosses a task.
  EXPECT_EQ(log, (std::vector<std::string>{"A", "one:a();b();", "two:x();", "B", "one:c();"}));
}

// Notes the size of each run and everything it held, in one text.
struct Sizes final : PageTarget {
  void deliver(std::vector<PageMessage> run, Done done) override {
    const std::string held = texts(run);
    sizes.push_back(held.size());
    seen += held;
    done();
  }
  std::vector<std::size_t> sizes;
  std::string seen;
};

TEST(MainQueueTest, ARunStopsGrowingAtItsLimit) {
  constexpr std::size_t kLimit = 60;
  Loop loop;
  auto queue = MainQueue::create(loop.context(), kLimit);
  auto page = std::make_shared<Sizes>();
  const std::size_t third = kLimit / 3 + 1;  // two fit in one, three do not
  const std::size_t huge = kLimit + 7;       // runs alone, as it is
  std::string all;
  for (char c : std::string{"abcde"}) {
    ASSERT_TRUE(queue->post_message(page, text(std::string(third, c))));
    all.append(third, c);
  }
  ASSERT_TRUE(queue->post_message(page, text(std::string(huge, 'z'))));
  all.append(huge, 'z');
  loop.run_through(*queue);

  EXPECT_EQ(page->sizes, (std::vector<std::size_t>{2 * third, 2 * third, third, huge}));
  EXPECT_EQ(page->seen, all);
}

// A page that finishes taking a run only when told, as a busy web process does.
struct SlowPage final : PageTarget {
  explicit SlowPage(std::vector<std::string>& shared) : log(shared) {}
  void deliver(std::vector<PageMessage> run, Done done) override {
    log.push_back("page:" + texts(run));
    unfinished.push_back(std::move(done));
  }
  void finish() {
    auto done = std::move(unfinished.front());
    unfinished.erase(unfinished.begin());
    done();
  }
  std::vector<std::string>& log;
  std::vector<Done> unfinished;
};

TEST(MainQueueTest, WhileAPageTakesARunWhatFollowsWaitsAndIsJoinedInOrder) {
  Loop loop;
  auto queue = MainQueue::create(loop.context());
  std::vector<std::string> log;
  auto page = std::make_shared<SlowPage>(log);
  auto note = [&log](std::string what) { return [&log, what] { log.push_back(what); }; };
  auto turn = [&loop] {
    while (g_main_context_iteration(loop.context(), FALSE)) {
    }
  };

  ASSERT_TRUE(queue->post_message(page, text("a();")));
  turn();
  // Sent while "a();" is still being taken: none of it leaves, the task neither.
  ASSERT_TRUE(queue->post_message(page, text("b();")));
  ASSERT_TRUE(queue->post(note("T")));
  ASSERT_TRUE(queue->post_message(page, text("c();")));
  ASSERT_TRUE(queue->post_message(page, text("d();")));
  turn();
  EXPECT_EQ(log, (std::vector<std::string>{"page:a();"}));

  page->finish();
  turn();
  // "b();" runs; the task waits for it in its turn.
  EXPECT_EQ(log, (std::vector<std::string>{"page:a();", "page:b();"}));
  page->finish();
  turn();
  EXPECT_EQ(log, (std::vector<std::string>{"page:a();", "page:b();", "T", "page:c();d();"}));
  page->finish();
  EXPECT_TRUE(page->unfinished.empty());

  // An evaluation finished after the queue has gone touches nothing.
  ASSERT_TRUE(queue->post_message(page, text("e();")));
  turn();
  queue->close();
  queue.reset();
  page->finish();
}

TEST(MainQueueTest, ATaskPostedByATaskRunsAfterWhatWasQueuedBeforeIt) {
  Loop loop;
  auto queue = MainQueue::create(loop.context());
  std::vector<std::string> log;
  ASSERT_TRUE(queue->post([&] {
    log.push_back("first");
    ASSERT_TRUE(queue->post([&] { log.push_back("posted by first"); }));
    ASSERT_TRUE(queue->post(loop.quit()));
  }));
  ASSERT_TRUE(queue->post([&] { log.push_back("second"); }));
  loop.run();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second", "posted by first"}));
}

// Every thread's posts arrive once each, in that thread's order, whether they are tasks or
// messages and however the messages were joined.
TEST(MainQueueTest, PostsFromManyThreadsArriveOnceEachInEveryThreadsOrder) {
  constexpr int kThreads = 8;
  constexpr int kEach = 1500;
  Loop loop;
  auto queue = MainQueue::create(loop.context());
  std::vector<std::string> log;
  auto pages = std::vector<std::shared_ptr<Page>>{std::make_shared<Page>("p0", log),
                                                  std::make_shared<Page>("p1", log)};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string mark = std::to_string(t) + "." + std::to_string(i) + ";";
        if (i % 3 == 0) {
          ASSERT_TRUE(queue->post([&log, mark] { log.push_back("task:" + mark); }));
        } else {
          ASSERT_TRUE(queue->post_message(pages[static_cast<std::size_t>(t % 2)], text(mark)));
        }
      }
    });
  }
  // The loop runs while they post, so that drains meet half-filled queues; the last post
  // ends it.
  std::thread joiner([&] {
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(queue->post(loop.quit()));
  });
  loop.run();
  joiner.join();

  std::vector<int> next(kThreads, 0);
  std::size_t seen = 0;
  for (const auto& entry : log) {
    const std::string marks = entry.substr(entry.find(':') + 1);
    std::size_t at = 0;
    while (at < marks.size()) {
      const std::size_t dot = marks.find('.', at);
      const std::size_t end = marks.find(';', dot);
      const int t = std::stoi(marks.substr(at, dot - at));
      const int i = std::stoi(marks.substr(dot + 1, end - dot - 1));
      ASSERT_EQ(i, next[static_cast<std::size_t>(t)]) << "thread " << t << " out of order";
      ++next[static_cast<std::size_t>(t)];
      ++seen;
      at = end + 1;
    }
  }
  EXPECT_EQ(seen, static_cast<std::size_t>(kThreads * kEach));
}

TEST(MainQueueTest, AfterCloseNothingRunsAndWhatWasQueuedIsDropped) {
  Loop loop;
  auto queue = MainQueue::create(loop.context());
  std::weak_ptr<MainQueue> watch = queue;
  bool ran = false;

  // Queued before the close, never reached by the loop.
  auto before = std::make_shared<int>(1);
  std::weak_ptr<int> before_watch = before;
  ASSERT_TRUE(queue->post([&ran, held = std::move(before)] { ran = true; }));
  std::vector<std::string> log;
  ASSERT_TRUE(queue->post_message(std::make_shared<Page>("p", log), text("never();")));
  queue->close();
  EXPECT_TRUE(before_watch.expired()) << "a task queued before the close outlived it";

  // Refused after it, and let go at once.
  auto after = std::make_shared<int>(2);
  std::weak_ptr<int> after_watch = after;
  EXPECT_FALSE(queue->post([&ran, held = std::move(after)] { ran = true; }));
  EXPECT_TRUE(after_watch.expired());
  EXPECT_FALSE(queue->post_message(std::make_shared<Page>("p", log), text("never();")));

  // The loop's pending wake-up went with the close: it holds the queue no more.
  queue.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(ran);
  EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace brivex::shell
