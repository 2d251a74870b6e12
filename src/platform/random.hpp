// The operating system's cryptographic random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace brivex::platform {

// Fills `out` entirely; false when the source fails.
[[nodiscard]] bool fill_random(std::span<std::uint8_t> out) noexcept;

}  // namespace brivex::platform
