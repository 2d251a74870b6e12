#include "app/config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace brivex::app {
namespace {

// The GPU where the machine has one; a test setting forces either road; anything else it
// says changes nothing.
TEST(DrawWithGpu, OnlyAHardwareRenderNodeOrTheTestSettingChoosesTheGpu) {
  struct Case {
    bool render_node;
    std::optional<std::string_view> forced;
    bool gpu;
  };
  const Case cases[] = {
      {true, std::nullopt, true}, {false, std::nullopt, false}, {false, "webgl", true},
      {true, "dom", false},       {true, "webgl", true},        {false, "dom", false},
      {false, "WebGL", false},    {true, "gpu", true},          {false, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(draw_with_gpu(c.render_node, c.forced), c.gpu)
        << c.render_node << " " << c.forced.value_or("(none)");
  }
}

TEST(DrawWithGpu, TheWindowsFollowTheChoice) {
  for (const bool gpu : {false, true}) {
    Options options;
    options.gpu = gpu;
    EXPECT_EQ(build_app_context({}, options).accelerated, gpu);
  }
}

}  // namespace
}  // namespace brivex::app
