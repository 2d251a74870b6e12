// The application's constant configuration: identity, the two windows, the pages' policy,
// the grants of the layer's own commands, the embedded pages, the update settings.
#pragma once

#include <optional>
#include <string_view>

#include "core/version.hpp"
#include "shell/shell.hpp"

namespace brivex::app {

inline constexpr std::string_view kIdentifier = "dev.brivex.app";
inline constexpr std::string_view kProductName = "Brivex";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self' data:; connect-src 'self'";

// Build settings: the update manifest's address and the minisign public key (both empty in
// a default build, which then makes no update pass).
[[nodiscard]] std::string_view update_endpoint() noexcept;
[[nodiscard]] std::string_view update_public_key() noexcept;

struct Options {
  bool automation = false;  // --automation, in test builds only
  bool gpu = false;         // draw with the GPU (draw_with_gpu)
};

// Whether the windows draw with the GPU: WebKit's hardware acceleration and the terminal's
// WebGL renderer. Only on a machine with a hardware render node: the page cannot tell Mesa's
// software GL from a GPU (WebKit masks the renderer's name), and on software GL neither draws
// faster than the CPU painting of the page. A test setting may force "webgl" or "dom".
[[nodiscard]] bool draw_with_gpu(bool hardware_render_node, std::optional<std::string_view> forced);

[[nodiscard]] shell::AppConfig build_app_context(shell::AssetTable assets, const Options& options);

}  // namespace brivex::app
