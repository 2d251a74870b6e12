#include "updater/progress.hpp"

#include <algorithm>
#include <limits>

namespace brivex::updater {
namespace {
__extension__ typedef unsigned __int128 Wide;  // NOLINT: min(received, total) × 100 needs 71 bits
}  // namespace

std::optional<std::uint64_t> parse_content_length(std::string_view value) noexcept {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t total = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (total > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    total = total * 10 + digit;
  }
  return total;
}

std::optional<std::uint8_t> download_percent(std::uint64_t received,
                                             std::optional<std::uint64_t> total) noexcept {
  if (!total || *total == 0) return std::nullopt;
  const auto shown = static_cast<Wide>(std::min(received, *total));
  return static_cast<std::uint8_t>(shown * 100 / *total);
}

bool ProgressTracker::add(std::uint64_t chunk_length) noexcept {
  received_ = chunk_length > std::numeric_limits<std::uint64_t>::max() - received_
                  ? std::numeric_limits<std::uint64_t>::max()
                  : received_ + chunk_length;
  const auto now = download_percent(received_, total_);
  if (now == last_) return false;
  last_ = now;
  return true;
}

}  // namespace brivex::updater
