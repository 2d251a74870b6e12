#include "platform/graphics.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace brivex::platform {
namespace {

namespace fs = std::filesystem;

// A /dev/dri and a /sys/class/drm of the case's: its nodes, each with the driver it names
// (none: no driver link).
struct Node {
  std::string name;
  std::string driver;
};

bool probe(const std::vector<Node>& nodes) {
  test::TempDir root;
  fs::create_directories(root / "dev");
  fs::create_directories(root / "drivers");
  for (const auto& node : nodes) {
    std::ofstream{root / "dev" / node.name}.put('\0');
    fs::create_directories(root / "class" / node.name / "device");
    if (node.driver.empty()) continue;
    fs::create_directories(root / "drivers" / node.driver);
    fs::create_directory_symlink(root / "drivers" / node.driver,
                                 root / "class" / node.name / "device" / "driver");
  }
  return has_hardware_render_node(root / "dev", root / "class");
}

TEST(HardwareRenderNode, OnlyARenderNodeOfARealDriverCounts) {
  struct Case {
    const char* what;
    std::vector<Node> nodes;
    bool hardware;
  };
  const Case cases[] = {
      {"no node at all (a virtual screen)", {}, false},
      {"a card node without a render node", {{"card0", "i915"}}, false},
      {"an Intel render node", {{"card0", "i915"}, {"renderD128", "i915"}}, true},
      {"an AMD one", {{"renderD128", "amdgpu"}}, true},
      {"only the software drivers' nodes", {{"renderD128", "vgem"}, {"renderD129", "vkms"}}, false},
      {"a software node beside a GPU's", {{"renderD128", "vgem"}, {"renderD129", "nouveau"}}, true},
      {"a node whose driver cannot be told", {{"renderD128", ""}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(probe(c.nodes), c.hardware) << c.what;
  EXPECT_FALSE(has_hardware_render_node("/nonexistent/dri", "/nonexistent/drm"));
}

}  // namespace
}  // namespace brivex::platform
