// The SSH wire encoding (RFC 4251 §5): big-endian integers and length-prefixed strings,
// read from a byte view that is never overrun, and appended to a byte string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brivex::ssh::wire {

// Reads fields front to back. Every read either yields the whole field or nothing, and
// leaves the reader where it was on failure.
class Reader {
 public:
  explicit Reader(std::string_view bytes) noexcept : rest_(bytes) {}

  [[nodiscard]] std::optional<std::uint8_t> byte() noexcept {
    if (rest_.empty()) return std::nullopt;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }

  [[nodiscard]] std::optional<std::uint32_t> uint32() noexcept {
    if (rest_.size() < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(rest_[i]);
    rest_.remove_prefix(4);
    return v;
  }

  [[nodiscard]] std::optional<std::uint64_t> uint64() noexcept {
    if (rest_.size() < 8) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<std::uint8_t>(rest_[i]);
    rest_.remove_prefix(8);
    return v;
  }

  // A uint32 length, then that many bytes.
  [[nodiscard]] std::optional<std::string_view> string() noexcept {
    if (rest_.size() < 4) return std::nullopt;
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < 4; ++i) n = (n << 8) | static_cast<std::uint8_t>(rest_[i]);
    if (rest_.size() - 4 < n) return std::nullopt;
    const std::string_view s = rest_.substr(4, n);
    rest_.remove_prefix(4 + static_cast<std::size_t>(n));
    return s;
  }

  [[nodiscard]] bool empty() const noexcept { return rest_.empty(); }
  [[nodiscard]] std::size_t remaining() const noexcept { return rest_.size(); }
  [[nodiscard]] std::string_view rest() const noexcept { return rest_; }

 private:
  std::string_view rest_;
};

inline void put_byte(std::string& out, std::uint8_t b) { out.push_back(static_cast<char>(b)); }

inline void put_uint32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}

inline void put_string(std::string& out, std::string_view s) {
  put_uint32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

}  // namespace brivex::ssh::wire
