// The windows: each configured window with its web view created from its WindowConfig,
// the operations tasks ask for, and their end. Main thread only.
#pragma once

#include <memory>
#include <string_view>

#include "shell/app_core.hpp"

namespace brivex::shell {

// The window icon from the asset `path`; none for an empty path or an image that does not
// load.
[[nodiscard]] GObjectPtr<GdkPixbuf> load_window_icon(const AssetTable& assets,
                                                     std::string_view path);

// Creates the window of `config` with its page loading, shown when `config.visible`, and
// enters it in `core`. A destroyed window leaves `core` (its hook runs; the last one ends
// the loop). With automation the view is one a driver may control.
void create_window(Core& core, const WindowConfig& config, GdkPixbuf* icon, bool automated);

// StartDragging moves the window with the pointer while its first button stays down (a
// page's drag region).
enum class WindowOp { Show, Unminimize, Focus, Close, Minimize, StartDragging };
void apply(View& view, WindowOp op);

// Lets WebKitWebDriver drive the first configured window.
void allow_automation(Core& core);

}  // namespace brivex::shell
