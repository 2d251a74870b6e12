#include "shell/main_queue.hpp"

#include <functional>
#include <iterator>
#include <utility>
#include <vector>

// GLib's locks are futexes ThreadSanitizer does not see, so the hand-over of a wake-up's
// data to the loop that runs it is announced to it by hand.
#if defined(__SANITIZE_THREAD__) || defined(BRIVEX_THREAD_SANITIZER)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#define BRIVEX_HANDED_OVER(address) __tsan_release(address)
#define BRIVEX_TAKEN_OVER(address) __tsan_acquire(address)
#else
#define BRIVEX_HANDED_OVER(address) static_cast<void>(address)
#define BRIVEX_TAKEN_OVER(address) static_cast<void>(address)
#endif

namespace brivex::shell {

std::shared_ptr<MainQueue> MainQueue::create(GMainContext* context, std::size_t max_run_bytes) {
  return std::shared_ptr<MainQueue>(new MainQueue(context, max_run_bytes));
}

MainQueue::MainQueue(GMainContext* context, std::size_t max_run_bytes)
    : context_(g_main_context_ref(context != nullptr ? context : g_main_context_default())),
      max_run_bytes_(max_run_bytes) {}

bool MainQueue::post(Task task) { return push(Item{std::in_place_type<Task>, std::move(task)}); }

bool MainQueue::post_message(std::shared_ptr<PageTarget> target, PageMessage message) {
  return push(Item{std::in_place_type<Delivery>, Delivery{std::move(target), std::move(message)}});
}

bool MainQueue::push(Item item) {
  std::lock_guard lock{mutex_};
  if (closed_) return false;  // `item` goes when this returns, after the lock
  items_.push_back(std::move(item));
  if (evaluating_ == 0) wake_locked();  // else evaluated() wakes the queue
  return true;
}

void MainQueue::wake_locked() {
  if (wake_) return;
  // One wake-up drains everything queued until it runs.
  wake_.reset(g_idle_source_new());
  g_source_set_priority(wake_.get(), G_PRIORITY_DEFAULT);
  auto* held = new std::shared_ptr<MainQueue>(shared_from_this());
  g_source_set_callback(wake_.get(), &MainQueue::dispatch, held, [](gpointer data) {
    BRIVEX_TAKEN_OVER(data);
    delete static_cast<std::shared_ptr<MainQueue>*>(data);
  });
  BRIVEX_HANDED_OVER(held);
  g_source_attach(wake_.get(), context_.get());
}

gboolean MainQueue::dispatch(gpointer held) {
  BRIVEX_TAKEN_OVER(held);
  (*static_cast<std::shared_ptr<MainQueue>*>(held))->drain();
  return G_SOURCE_REMOVE;
}

namespace {

// The messages of one drain not handed over yet, one run per page in the order the pages
// first appeared.
class Joiner {
 public:
  using Run = std::vector<PageMessage>;
  struct Pending {
    std::shared_ptr<PageTarget> page;
    Run run;
    std::size_t bytes = 0;
  };

  Joiner(std::size_t max_bytes, std::function<void(PageTarget&, Run)> deliver)
      : max_bytes_(max_bytes), deliver_(std::move(deliver)) {}

  void add(std::shared_ptr<PageTarget> target, PageMessage message) {
    for (auto& pending : pending_) {
      if (pending.page != target) continue;
      if (!pending.run.empty() && pending.bytes + message.bytes > max_bytes_) {
        deliver_(*pending.page, std::exchange(pending.run, {}));
        pending.bytes = 0;
      }
      pending.bytes += message.bytes;
      pending.run.push_back(std::move(message));
      return;
    }
    Pending pending{std::move(target), {}, message.bytes};
    pending.run.push_back(std::move(message));
    pending_.push_back(std::move(pending));
  }

  void flush() {
    auto pending = std::exchange(pending_, {});
    for (auto& [page, run, bytes] : pending) deliver_(*page, std::move(run));
  }

  // The runs joined and not handed over, to be handed over later.
  [[nodiscard]] std::vector<Pending> take() { return std::exchange(pending_, {}); }

 private:
  std::size_t max_bytes_;
  std::function<void(PageTarget&, Run)> deliver_;
  std::vector<Pending> pending_;
};

}  // namespace

void MainQueue::drain() {
  std::deque<Item> batch;
  SourcePtr done;
  {
    std::lock_guard lock{mutex_};
    done = std::move(wake_);
    if (evaluating_ != 0) return;  // evaluated() wakes the queue again
    batch.swap(items_);
  }
  done.reset();
  std::weak_ptr<MainQueue> weak = weak_from_this();
  Joiner runs{max_run_bytes_, [this, weak](PageTarget& page, Joiner::Run run) {
                {
                  std::lock_guard lock{mutex_};
                  ++evaluating_;
                }
                page.deliver(std::move(run), [weak] {
                  if (auto queue = weak.lock()) queue->evaluated();
                });
              }};
  auto item = batch.begin();
  while (item != batch.end() && evaluating_ == 0) {
    if (auto* task = std::get_if<Task>(&*item)) {
      runs.flush();
      if (evaluating_ != 0) break;  // the task waits for the page to take what came before it
      (*task)();
    } else {
      auto& delivery = std::get<Delivery>(*item);
      runs.add(std::move(delivery.target), std::move(delivery.message));
    }
    ++item;
  }
  if (item == batch.end()) {
    runs.flush();
    return;
  }
  // A page is taking a run: the messages joined since and everything after them wait at the
  // queue's front, in order, ahead of anything posted meanwhile.
  std::deque<Item> rest;
  for (auto& pending : runs.take()) {
    for (auto& message : pending.run) {
      rest.emplace_back(std::in_place_type<Delivery>, Delivery{pending.page, std::move(message)});
    }
  }
  std::move(item, batch.end(), std::back_inserter(rest));
  std::lock_guard lock{mutex_};
  if (closed_) return;  // `rest` goes when this returns, after the lock
  std::move(items_.begin(), items_.end(), std::back_inserter(rest));
  items_.swap(rest);
}

void MainQueue::evaluated() {
  std::lock_guard lock{mutex_};
  if (evaluating_ > 0) --evaluating_;
  if (evaluating_ == 0 && !closed_ && !items_.empty()) wake_locked();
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
