// The one way Brivex rewrites a file: a private temporary sibling, flushed to disk,
// renamed over the target, and the folder flushed. Readers see the old or the new
// content, never a torn one, even after a crash.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/app_error.hpp"

namespace brivex {

// Writes through "<target>.<pid>.<16 hex digits>.tmp". A failing random source gives
// Io "unexpected situation"; other failures give Io with the system's text, and leave
// no temporary file behind.
[[nodiscard]] Result<void> write_file_atomic(const std::filesystem::path& target,
                                             std::string_view content);

// The same through a fixed temporary path, for stores whose writers hold a lock of their
// own (a stale leftover is replaced). Files are created with mode 0600.
[[nodiscard]] Result<void> replace_file_via(const std::filesystem::path& temporary,
                                            const std::filesystem::path& target,
                                            std::string_view content);

}  // namespace brivex
