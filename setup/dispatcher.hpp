// The installer's commands: `info` and `quit` answered on the main thread, `install` as a
// task that runs the package on a thread of its own and answers with null or the page's
// text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "shell/shell.hpp"

namespace brivex::setup {

// Sent to the page as each stage of `install` begins: "installing", then "launching".
inline constexpr std::string_view kStageEvent = "setup://stage";

// {"version": PAYLOAD_VERSION, "ready": true}.
[[nodiscard]] nlohmann::ordered_json installer_info();

// The install command's flow with its two ends given: `stage` tells the page, `runner`
// is the blocking run of the package. "installing", the run on a thread of its own, and on
// success "launching" before the answer; a failure of the run is its text unchanged.
using StageSink = std::function<void(std::string_view stage)>;
using PackageRunner = std::function<Expected<void, std::string>()>;
[[nodiscard]] boost::asio::awaitable<Expected<void, std::string>> install_flow(
    StageSink stage, PackageRunner runner);

// Takes the page's call, or gives it back when no command has that exact name.
[[nodiscard]] bool setup_invoke_handler(shell::Invoke& call);

}  // namespace brivex::setup
