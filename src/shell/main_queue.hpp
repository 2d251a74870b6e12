// The main-thread queue: the one FIFO through which every other thread reaches the event
// loop (replies, channel messages, events, window operations). Anything posted runs on the
// loop's thread after everything posted before it.
//
// A page's channel messages are the bulk of it (a terminal streams its output as channel
// messages). The messages for one page that are queued at once are handed over as one run,
// in their order: one call into the web view and one call in the page instead of one per
// message. A task is a barrier: the messages queued before it go before it, those after it
// after it, so the order of everything posted for a page is the order of posting.
//
// While a run has not been taken by its page, nothing more leaves the queue: what is posted
// meanwhile waits here, and is joined into the next run. A burst of messages thus never
// stands in the page's own queue ahead of the user's keys and clicks, which reach the page
// behind at most one run.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "shell/bridge_message.hpp"
#include "shell/handles.hpp"

namespace brivex::shell {

// A page that takes runs of channel messages. Called on the loop's thread only.
class PageTarget {
 public:
  using Done = std::function<void()>;
  virtual ~PageTarget() = default;
  // Hands `run` to the page's channels in its order, and calls `done` once, on the loop's
  // thread, when the page has taken it or never will (a page that takes runs at once calls
  // it before it returns). By value: a page that takes runs later keeps `done` until then.
  virtual void deliver(std::vector<PageMessage> run, Done done) = 0;
};

// A run stops growing at this size: the page takes a run whole before its next task, and a
// backlog of terminal output must not become one call of hundreds of megabytes.
inline constexpr std::size_t kMaxRunBytes = std::size_t{1} << 20;

class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  using Task = std::function<void()>;

  // A queue drained by the loop of `context` (the default main context when null), joining
  // messages into runs of up to `max_run_bytes`.
  [[nodiscard]] static std::shared_ptr<MainQueue> create(GMainContext* context = nullptr,
                                                         std::size_t max_run_bytes = kMaxRunBytes);
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Any thread. False once the queue is closed: the task is dropped (destroyed here) and
  // never runs.
  bool post(Task task);
  // Any thread. `message` goes to `target` in its turn, perhaps in one run with its
  // neighbours. False once closed.
  bool post_message(std::shared_ptr<PageTarget> target, PageMessage message);

  // The loop's thread, once its loop has ended: what is still queued is dropped without
  // running (destroyed on this thread) and later posts are refused.
  void close();

 private:
  struct Delivery {
    std::shared_ptr<PageTarget> target;
    PageMessage message;
  };
  using Item = std::variant<Task, Delivery>;

  MainQueue(GMainContext* context, std::size_t max_run_bytes);
  bool push(Item item);
  static gboolean dispatch(gpointer self);
  void drain();
  void wake_locked();
  void evaluated();

  Owned<GMainContext, g_main_context_unref> context_;
  const std::size_t max_run_bytes_;
  std::mutex mutex_;
  std::deque<Item> items_;
  SourcePtr wake_;  // attached while a drain is due; it holds the queue until it runs
  bool closed_ = false;
  // Runs handed over and not taken yet: written on the loop's thread under the lock, read
  // there without it.
  std::size_t evaluating_ = 0;
};

}  // namespace brivex::shell
