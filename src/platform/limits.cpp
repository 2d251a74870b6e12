#include "platform/limits.hpp"

#include <sys/resource.h>

namespace brivex::platform {

std::optional<DescriptorLimits> descriptor_limits() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  return DescriptorLimits{limit.rlim_cur, limit.rlim_max};
}

std::optional<DescriptorLimits> raise_descriptor_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  }
  return descriptor_limits();
}

}  // namespace brivex::platform
