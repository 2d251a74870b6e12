#include "platform/graphics.hpp"

#include <unistd.h>

#include <array>
#include <string_view>
#include <system_error>

namespace brivex::platform {

namespace {

// Drivers that offer a render node without a GPU behind it.
constexpr std::array<std::string_view, 2> kSoftwareDrivers{"vgem", "vkms"};

bool software_driver(const std::filesystem::path& classes, const std::string& node) {
  std::error_code error;
  const auto driver = std::filesystem::read_symlink(classes / node / "device" / "driver", error);
  if (error) return false;  // no driver to tell: take the node at its word
  const std::string name = driver.filename().string();
  for (auto software : kSoftwareDrivers) {
    if (name == software) return true;
  }
  return false;
}

}  // namespace

bool has_hardware_render_node(const std::filesystem::path& devices,
                              const std::filesystem::path& classes) {
  std::error_code error;
  std::filesystem::directory_iterator entries{devices, error};
  if (error) return false;
  for (const auto& entry : entries) {
    const std::string node = entry.path().filename().string();
    if (!node.starts_with("renderD")) continue;
    if (::access(entry.path().c_str(), R_OK | W_OK) != 0) continue;
    if (!software_driver(classes, node)) return true;
  }
  return false;
}

}  // namespace brivex::platform
