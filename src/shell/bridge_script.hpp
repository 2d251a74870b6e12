// The script injected at document start into our own pages: window.__BRIVEX__.
#pragma once

#include <string>

namespace brivex::shell {

// The script, telling the page whether its window draws with the GPU (`accelerated`).
[[nodiscard]] std::string bridge_script(bool accelerated);

}  // namespace brivex::shell
