#include "shell/main_queue.hpp"

#include <utility>
#include <vector>

namespace brivex::shell {

std::shared_ptr<MainQueue> MainQueue::create(GMainContext* context, std::size_t max_batch_bytes) {
  return std::shared_ptr<MainQueue>(new MainQueue(context, max_batch_bytes));
}

MainQueue::MainQueue(GMainContext* context, std::size_t max_batch_bytes)
    : context_(g_main_context_ref(context != nullptr ? context : g_main_context_default())),
      max_batch_bytes_(max_batch_bytes) {}

bool MainQueue::post(Task task) { return push(Item{std::in_place_type<Task>, std::move(task)}); }

bool MainQueue::post_script(std::shared_ptr<ScriptTarget> target, std::string script) {
  return push(Item{std::in_place_type<Script>, Script{std::move(target), std::move(script)}});
}

bool MainQueue::push(Item item) {
  std::lock_guard lock{mutex_};
  if (closed_) return false;  // `item` goes when this returns, after the lock
  items_.push_back(std::move(item));
  if (wake_) return true;
  // One wake-up drains everything queued until it runs.
  wake_.reset(g_idle_source_new());
  g_source_set_priority(wake_.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(
      wake_.get(), &MainQueue::dispatch, new std::shared_ptr<MainQueue>(shared_from_this()),
      [](gpointer held) { delete static_cast<std::shared_ptr<MainQueue>*>(held); });
  g_source_attach(wake_.get(), context_.get());
  return true;
}

gboolean MainQueue::dispatch(gpointer held) {
  (*static_cast<std::shared_ptr<MainQueue>*>(held))->drain();
  return G_SOURCE_REMOVE;
}

namespace {

// The scripts of one drain not run yet, one text per page in the order the pages first
// appeared.
class Joiner {
 public:
  explicit Joiner(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  void add(std::shared_ptr<ScriptTarget> target, std::string script) {
    for (auto& [page, text] : pending_) {
      if (page != target) continue;
      if (text.size() + script.size() > max_bytes_) {
        page->run_script(text);
        text = std::move(script);
      } else {
        text += script;
      }
      return;
    }
    pending_.emplace_back(std::move(target), std::move(script));
  }

  void flush() {
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [page, text] : pending) page->run_script(text);
  }

 private:
  std::size_t max_bytes_;
  std::vector<std::pair<std::shared_ptr<ScriptTarget>, std::string>> pending_;
};

}  // namespace

void MainQueue::drain() {
  std::deque<Item> batch;
  SourcePtr done;
  {
    std::lock_guard lock{mutex_};
    batch.swap(items_);
    done = std::move(wake_);
  }
  done.reset();
  Joiner scripts{max_batch_bytes_};
  for (auto& item : batch) {
    if (auto* task = std::get_if<Task>(&item)) {
      scripts.flush();
      (*task)();
    } else {
      auto& script = std::get<Script>(item);
      scripts.add(std::move(script.target), std::move(script.text));
    }
  }
  scripts.flush();
}

void MainQueue::close() {
  std::deque<Item> dropped;
  SourcePtr wake;
  {
    std::lock_guard lock{mutex_};
    closed_ = true;
    dropped.swap(items_);
    wake = std::move(wake_);
  }
  // Its callback's hold on the queue goes with it.
  if (wake) g_source_destroy(wake.get());
}

}  // namespace brivex::shell
