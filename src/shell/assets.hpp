// The embedded pages: a constant table from a path ("/index.html") to the file's bytes,
// Brotli-compressed at build time, with the SHA-256 sources of its scripts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brivex::shell {

struct Asset {
  std::string_view path;
  std::span<const std::uint8_t> compressed;
  std::size_t size;  // before compression
};

struct AssetTable {
  std::span<const Asset> assets;
  // "'sha256-…'" for every script file, in path order.
  std::span<const std::string_view> script_hashes;

  [[nodiscard]] const Asset* find(std::string_view path) const noexcept;
};

// The file's bytes; none when the stored data does not decompress to its size.
[[nodiscard]] std::optional<std::string> decompress(const Asset& asset);

// The content type for a path, by its extension ("text/javascript" for module scripts).
[[nodiscard]] std::string_view mime_type(std::string_view path) noexcept;

}  // namespace brivex::shell
