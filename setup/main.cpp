// brivex-setup: the installer program. One frameless window with the embedded page, which
// asks `info`, runs the carried package on `install` and ends on `quit`.
#include <cstdlib>
#include <cstring>

#include "core/fatal.hpp"
#include "platform/startup.hpp"
#include "platform/thread.hpp"
#include "setup/context.hpp"
#include "setup/dispatcher.hpp"
#include "setup/embedded_assets.hpp"

namespace brivex::setup {
namespace {

constexpr std::size_t kConfigurationStack = std::size_t{8} * 1024 * 1024;

// Built on a short-lived thread with an 8 MiB stack, as the main program builds its own.
shell::AppConfig build_on_configuration_thread(const Options& options) {
  shell::AppConfig config;
  const int rc = platform::run_on_own_thread(kConfigurationStack, "gen-config", [&] {
    config = build_setup_context(embedded_assets(), options);
  });
  if (rc != 0) fatal(std::string{"unable to create thread with 8MiB stack: "} + std::strerror(rc));
  return config;
}

Options read_options(int argc, char** argv) {
  Options options;
#ifdef BRIVEX_AUTOMATION
  options.automation = platform::has_argument(argc, argv, "--automation");
#else
  (void)argc;
  (void)argv;
#endif
  return options;
}

[[noreturn]] void setup_main(int argc, char** argv) {
  install_fatal_terminate_handler();
  shell::Builder builder;
  builder.invoke_handler(setup_invoke_handler);
  std::exit(builder.run(build_on_configuration_thread(read_options(argc, argv))));
}

}  // namespace
}  // namespace brivex::setup

int main(int argc, char** argv) {
  brivex::platform::set_thread_name("main");
  brivex::setup::setup_main(argc, argv);
}
