// The machine's graphics: whether it has a GPU the program may draw with.
#pragma once

#include <filesystem>

namespace brivex::platform {

// Whether the machine has a render node of a real GPU that this user may open: a DRM render
// node (renderD* under `devices`, /dev/dri) whose driver, as `classes` (/sys/class/drm) names
// it, is not a software one. Without one a GL context is Mesa's software renderer, which draws
// no faster than the CPU painting of the page.
[[nodiscard]] bool has_hardware_render_node(
    const std::filesystem::path& devices = "/dev/dri",
    const std::filesystem::path& classes = "/sys/class/drm");

}  // namespace brivex::platform
