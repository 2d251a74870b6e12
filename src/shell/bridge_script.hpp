// The script injected at document start into our own pages: window.__BRIVEX__.
#pragma once

#include <string_view>

namespace brivex::shell {

extern const std::string_view kBridgeScript;

}  // namespace brivex::shell
