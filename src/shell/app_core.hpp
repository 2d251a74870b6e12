// Inside the shell only: the running application's shared record and its windows' views.
// What the public handles (AppHandle, Reply, Channel) point to.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/handles.hpp"
#include "shell/main_queue.hpp"
#include "shell/scheme.hpp"
#include "shell/shell.hpp"

namespace brivex::shell {

// One window and its page. Created and touched on the main thread; `alive` may be read
// anywhere.
struct View final : PageTarget {
  std::string label;
  GtkWidget* window = nullptr;       // a top-level window: GTK holds it until it is destroyed
  WebKitWebView* webview = nullptr;  // its child; null once the window is gone
  std::atomic<bool> alive{true};
  std::multiset<std::string> listened;  // events the page listens to
  std::weak_ptr<Core> core;

  // Where the page's acknowledgements on its channels go, by channel; any thread.
  void set_ack_handler(std::uint64_t channel, Channel::AckHandler handler) {
    std::lock_guard lock{acks_mutex_};
    acks_.insert_or_assign(channel, std::move(handler));
  }
  void drop_ack_handler(std::uint64_t channel) {
    Channel::AckHandler dropped;
    std::lock_guard lock{acks_mutex_};
    if (auto it = acks_.find(channel); it != acks_.end()) {
      dropped = std::move(it->second);
      acks_.erase(it);
    }
  }
  [[nodiscard]] Channel::AckHandler ack_handler(std::uint64_t channel) const {
    std::lock_guard lock{acks_mutex_};
    auto it = acks_.find(channel);
    return it == acks_.end() ? Channel::AckHandler{} : it->second;
  }

  // Main thread. Nothing once the window is gone.
  void run_script(const std::string& script);
  void deliver(std::vector<PageMessage> run, Done done) override;

 private:
  mutable std::mutex acks_mutex_;
  std::map<std::uint64_t, Channel::AckHandler> acks_;  // under acks_mutex_
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  StateRegistry state;
  AppConfig config;
  Builder::SetupHook setup;
  Builder::InvokeHandler handler;
  std::function<void(const AppHandle&, std::string_view)> on_closed;
  Pages pages;  // what the scheme serves: the asset table and the policy with its hashes
  GObjectPtr<WebKitWebContext> context;
  std::shared_ptr<MainQueue> queue = MainQueue::create();
  int exit_code = 0;
  std::uint64_t calls = 0;  // main thread only

  // Main thread only.
  std::map<std::string, std::shared_ptr<View>, std::less<>> views;

  [[nodiscard]] std::shared_ptr<View> find_view(std::string_view label) const {
    auto it = views.find(label);
    return it == views.end() ? nullptr : it->second;
  }

  // The labels of the windows that exist, for any thread.
  [[nodiscard]] bool has_label(std::string_view label) const {
    std::lock_guard lock{labels_mutex_};
    return labels_.find(label) != labels_.end();
  }
  void add_label(const std::string& label) {
    std::lock_guard lock{labels_mutex_};
    labels_.insert(label);
  }
  void remove_label(const std::string& label) {
    std::lock_guard lock{labels_mutex_};
    labels_.erase(label);
  }

 private:
  mutable std::mutex labels_mutex_;
  std::set<std::string, std::less<>> labels_;
};

}  // namespace brivex::shell
