// The installer's page built from setup/ui/, embedded in the executable at build time.
#pragma once

#include "shell/assets.hpp"

namespace brivex::setup {

[[nodiscard]] shell::AssetTable embedded_assets();

}  // namespace brivex::setup
