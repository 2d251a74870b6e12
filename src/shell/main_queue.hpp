// The main-thread queue: the one FIFO through which every other thread reaches the event
// loop (replies, channel messages, events, window operations). Anything posted runs on the
// loop's thread after everything posted before it.
//
// Scripts for a page are the bulk of it (a terminal streams its output as channel
// messages). Scripts for one page that are queued at once are run as one evaluation,
// joined in their order: one call into the web view and one parse in the page instead of
// one per message. A task is a barrier: the scripts queued before it run before it, those
// after it after it, so the order of everything posted for a page is the order of posting.
//
// While an evaluation has not finished in its page, nothing more leaves the queue: what
// is posted meanwhile waits here, and is joined into the next evaluation. A burst of
// messages thus never stands in the page's own queue ahead of the user's keys and clicks,
// which reach the page behind at most one evaluation.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "shell/handles.hpp"

namespace brivex::shell {

// A page scripts run in. Called on the loop's thread only.
class ScriptTarget {
 public:
  using Done = std::function<void()>;
  virtual ~ScriptTarget() = default;
  virtual void run_script(const std::string& script) = 0;
  // Runs `script` and calls `done` once, on the loop's thread, when the page has run it or
  // never will (a page that runs scripts at once calls it before it returns). By value: a
  // page that runs scripts later keeps `done` until then.
  // NOLINTNEXTLINE(performance-unnecessary-value-param)
  virtual void run_script(const std::string& script, Done done) {
    run_script(script);
    done();
  }
};

// Scripts joined into one evaluation stop growing at this size: a page parses a script
// whole before it runs any of it, and a backlog of terminal output must not become one
// script of hundreds of megabytes.
inline constexpr std::size_t kMaxScriptBatchBytes = std::size_t{1} << 20;

class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  using Task = std::function<void()>;

  // A queue drained by the loop of `context` (the default main context when null), joining
  // scripts up to `max_batch_bytes`.
  [[nodiscard]] static std::shared_ptr<MainQueue> create(
      GMainContext* context = nullptr, std::size_t max_batch_bytes = kMaxScriptBatchBytes);
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Any thread. False once the queue is closed: the task is dropped (destroyed here) and
  // never runs.
  bool post(Task task);
  // Any thread. `script` runs in `target` in its turn, perhaps joined with its neighbours;
  // `script` must be a whole statement list ("f(1);"). False once closed.
  bool post_script(std::shared_ptr<ScriptTarget> target, std::string script);

  // The loop's thread, once its loop has ended: what is still queued is dropped without
  // running (destroyed on this thread) and later posts are refused.
  void close();

 private:
  struct Script {
    std::shared_ptr<ScriptTarget> target;
    std::string text;
  };
  using Item = std::variant<Task, Script>;

  MainQueue(GMainContext* context, std::size_t max_batch_bytes);
  bool push(Item item);
  static gboolean dispatch(gpointer self);
  void drain();
  void wake_locked();
  void evaluated();

  Owned<GMainContext, g_main_context_unref> context_;
  const std::size_t max_batch_bytes_;
  std::mutex mutex_;
  std::deque<Item> items_;
  SourcePtr wake_;  // attached while a drain is due; it holds the queue until it runs
  bool closed_ = false;
  // Evaluations sent and not finished: written on the loop's thread under the lock, read
  // there without it.
  std::size_t evaluating_ = 0;
};

}  // namespace brivex::shell
