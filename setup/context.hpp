// The installer program's constant configuration: its identity, its one frameless window,
// the page's policy and the layer's commands the page may call.
#pragma once

#include <string_view>

#include "shell/shell.hpp"

namespace brivex::setup {

inline constexpr std::string_view kIdentifier = "dev.brivex.setup";
inline constexpr std::string_view kProductName = "Brivex Setup";
// The installer's own version, not the version of the program it carries.
inline constexpr std::string_view kSetupVersion = "0.1.0";
inline constexpr std::string_view kMainWindow = "main";
// The page reaches the program only through the bridge, which is no network connection.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; connect-src 'self'";

struct Options {
  bool automation = false;  // --automation, in test builds only
};

[[nodiscard]] shell::AppConfig build_setup_context(shell::AssetTable assets,
                                                   const Options& options);

}  // namespace brivex::setup
