#include "shell/shell.hpp"

#include <unistd.h>

#include "core/fatal.hpp"
#include "shell/app_core.hpp"
#include "shell/scheme.hpp"
#include "shell/windows.hpp"

namespace brivex::shell {

namespace {

GObjectPtr<WebKitWebContext> make_context(const AppConfig& config) {
  GObjectPtr<WebKitWebsiteDataManager> data;
  if (!config.web_data_dir.empty()) {
    const auto base = config.web_data_dir / "data";
    const auto cache = config.web_data_dir / "cache";
    data = adopt(webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                 "base-cache-directory", cache.c_str(), nullptr));
  } else {
    data = adopt(webkit_website_data_manager_new_ephemeral());
  }
  auto context = adopt(webkit_web_context_new_with_website_data_manager(data.get()));
  webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

}  // namespace

Builder::Builder() : core_(std::make_shared<Core>()) {}
StateRegistry& Builder::state() { return core_->state; }
Builder& Builder::setup(SetupHook hook) {
  core_->setup = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  core_->handler = std::move(handler);
  return *this;
}
Builder& Builder::on_window_closed(std::function<void(const AppHandle&, std::string_view)> fn) {
  core_->on_closed = std::move(fn);
  return *this;
}

int Builder::run(AppConfig config) {
  Core& core = *core_;
  core.config = std::move(config);
  core.pages.assets = core.config.assets;
  core.pages.policy =
      policy_with_hashes(core.config.content_security_policy, core.config.assets.script_hashes);

  if (!gtk_init_check(nullptr, nullptr)) {
    const std::string line = core.config.no_display_line + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    return 1;
  }

  core.context = make_context(core.config);
  register_pages_scheme(core.context.get(), core.pages);
  if (core.config.automation) allow_automation(core);

  // Ready: every window in order, then the setup hook, before any command is handled.
  {
    auto icon = load_window_icon(core.config.assets, core.config.icon);
    for (const auto& window : core.config.windows) {
      create_window(core, window, icon.get(), core.config.automation);
    }
  }
  if (core.setup) {
    if (auto done = core.setup(AppHandle{core_}); !done) {
      fatal("the setup failed: " + done.error().message());
    }
  }

  gtk_main();
  // What is still queued never runs; a later post is refused (a channel's send answers
  // false) instead of waiting for a loop that is gone.
  core.queue->close();
  return core.exit_code;
}

}  // namespace brivex::shell
