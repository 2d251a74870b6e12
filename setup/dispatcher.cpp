#include "setup/dispatcher.hpp"

#include <exception>

#include "core/async_queue.hpp"
#include "core/runtime.hpp"
#include "setup/context.hpp"
#include "setup/installer.hpp"

namespace brivex::setup {
namespace {

boost::asio::awaitable<void> install(shell::AppHandle app, shell::Reply reply) {
  auto stage = [app](std::string_view name) {
    app.emit_to(std::string{kMainWindow}, std::string{kStageEvent}, std::string{name});
  };
  auto result = co_await install_flow(stage, [] { return run_installer(); });
  if (result) {
    reply.resolve(nullptr);
  } else {
    reply.reject(std::move(result.error()));
  }
}

}  // namespace

nlohmann::ordered_json installer_info() {
  nlohmann::ordered_json info;
  info["version"] = std::string{PAYLOAD_VERSION};
  info["ready"] = !installer_payload().empty();
  return info;
}

boost::asio::awaitable<Expected<void, std::string>> install_flow(StageSink stage,
                                                                 PackageRunner runner) {
  stage("installing");
  std::string internal;
  try {
    auto ran = co_await runtime::run_blocking(std::move(runner));
    // Only a cancelled wait has no result, and nothing here cancels it.
    if (!ran) co_return fail(std::string{"Error interno: espera cancelada"});
    auto result = std::move(*ran);
    if (!result) co_return result;
    stage("launching");
    co_return result;
  } catch (const std::exception& e) {
    internal = e.what();
  }
  co_return fail("Error interno: " + internal);
}

bool setup_invoke_handler(shell::Invoke& call) {
  if (call.command == "info") {
    call.reply.resolve(installer_info());
    return true;
  }
  if (call.command == "quit") {
    call.app.exit(0);
    call.reply.resolve(nullptr);
    return true;
  }
  if (call.command == "install") {
    runtime::spawn(install(call.app, std::move(call.reply)));
    return true;
  }
  return false;
}

}  // namespace brivex::setup
