// The pages built from ui/, embedded in the executable at build time.
#pragma once

#include "shell/assets.hpp"

namespace brivex::app {

[[nodiscard]] shell::AssetTable embedded_assets();

}  // namespace brivex::app
