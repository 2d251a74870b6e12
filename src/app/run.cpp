#include "app/run.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/config.hpp"
#include "app/dispatcher.hpp"
#include "app/embedded_assets.hpp"
#include "app/setup.hpp"
#include "app/update_task.hpp"
#include "commands/connection_commands.hpp"
#include "core/fatal.hpp"
#include "mcp/audit.hpp"
#include "platform/folders.hpp"
#include "platform/thread.hpp"
#include "splash/reveal.hpp"
#include "ssh/session_manager.hpp"
#include "telemetry/sampler.hpp"

namespace brivex::app {
namespace {

struct StartupJob {
  Options options;
  shell::AssetTable assets;
  shell::AppConfig config;
};

// The configuration is built on a short-lived thread with an 8 MiB stack.
shell::AppConfig build_on_startup_thread(const Options& options) {
  StartupJob job{options, embedded_assets(), {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        platform::set_thread_name("startup");
        auto* job = static_cast<StartupJob*>(data);
        job->config = build_app_context(job->assets, job->options);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("no thread with an 8 MiB stack could be created for the start-up");
  pthread_join(thread, nullptr);
  return std::move(job.config);
}

Options read_options(int argc, char** argv) {
  Options options;
#ifdef BRIVEX_AUTOMATION
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
  }
#else
  (void)argc;
  (void)argv;
#endif
  return options;
}

}  // namespace

void run(int argc, char** argv) {
  install_fatal_terminate_handler();
  // The session manager comes first; the assistant bridge gets a second handle to it.
  ssh::ConnectSettings connect_settings;
  connect_settings.agent_socket = platform::agent_socket_path;
  auto sessions = std::make_shared<ssh::SessionManager>(std::move(connect_settings));
  shell::Builder builder;
  builder.state().manage(std::make_shared<splash::RevealGate>());
  builder.state().manage(std::make_shared<LastStatus>());
  builder.state().manage(sessions);
  builder.state().manage(std::make_shared<commands::PendingHostKeys>());
  builder.state().manage(std::make_shared<telemetry::TelemetryManager>());
  builder.setup(setup_hook).invoke_handler(invoke_handler);
  // A splash window closed by hand before the reveal asks for the reveal, so that the
  // main window is never left hidden.
  builder.on_window_closed([](const shell::AppHandle& app, std::string_view label) {
    if (label == splash::kSplashWindow) splash::reveal_main_window(app);
  });
  const int code = builder.run(build_on_startup_thread(read_options(argc, argv)));
  // Calls still running end with the process and leave no audit line.
  mcp::begin_audit_shutdown();
  std::exit(code);
}

}  // namespace brivex::app
