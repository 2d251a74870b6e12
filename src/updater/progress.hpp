// Download progress: the expected total from a Content-Length header and the integer
// percent published as chunks arrive.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brivex::updater {

// The value of a Content-Length header when it reads as a decimal unsigned 64-bit integer
// (one leading "+" accepted); otherwise the total is unknown.
[[nodiscard]] std::optional<std::uint64_t> parse_content_length(std::string_view value) noexcept;

// floor(min(received, total) × 100 / total); empty when the total is unknown or 0. Exact
// for every 64-bit total.
[[nodiscard]] std::optional<std::uint8_t> download_percent(
    std::uint64_t received, std::optional<std::uint64_t> total) noexcept;

// Counts received bytes and says when the integer percent changes. Starts with no percent
// published, so the first chunk of an unknown total reports nothing.
class ProgressTracker {
 public:
  explicit ProgressTracker(std::optional<std::uint64_t> total) noexcept : total_(total) {}

  // Adds one chunk; true when the percent differs from the last one (which it then becomes).
  [[nodiscard]] bool add(std::uint64_t chunk_length) noexcept;
  [[nodiscard]] std::optional<std::uint8_t> percent() const noexcept { return last_; }
  [[nodiscard]] std::uint64_t received() const noexcept { return received_; }

 private:
  std::optional<std::uint64_t> total_;
  std::uint64_t received_ = 0;
  std::optional<std::uint8_t> last_;
};

}  // namespace brivex::updater
