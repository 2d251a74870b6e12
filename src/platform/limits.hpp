// The process's resource limits.
#pragma once

#include <cstdint>
#include <optional>

namespace brivex::platform {

struct DescriptorLimits {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

// Raises the soft limit of open descriptors to the hard one. A desktop session's soft
// limit (1,024 on Debian) is far below what the hard limit allows, and the MCP endpoint,
// the SSH connections and the files all draw from it. The limits afterwards; none when
// they could not be read or set.
[[nodiscard]] std::optional<DescriptorLimits> raise_descriptor_limit() noexcept;

// The current limits; none when they could not be read.
[[nodiscard]] std::optional<DescriptorLimits> descriptor_limits() noexcept;

}  // namespace brivex::platform
