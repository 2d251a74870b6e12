// Thread names, as the fatal report shows them.
#pragma once

#include <string>
#include <string_view>

namespace brivex::platform {

// Names the calling thread (the kernel keeps at most 15 bytes).
void set_thread_name(std::string_view name) noexcept;
[[nodiscard]] std::string current_thread_name();

}  // namespace brivex::platform
