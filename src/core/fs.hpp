// Small file helpers over POSIX calls, with errors as the system's texts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/app_error.hpp"

namespace brivex {

// The system's text for an errno value, e.g. "No such file or directory (os error 2)".
[[nodiscard]] std::string errno_text(int err);

struct ReadFailure {
  int err = 0;       // errno, or 0 when the bytes were read but are not UTF-8
  std::string text;  // what an Io error carries
  [[nodiscard]] bool not_found() const noexcept { return err == ENOENT; }
};

// The whole file; fails on any read error, on anything but a regular file (a folder is
// EISDIR; a named pipe, a device or a socket EINVAL, never waited for) and, with
// `require_utf8`, on invalid UTF-8 ("stream did not contain valid UTF-8").
[[nodiscard]] Expected<std::string, ReadFailure> read_file(const std::filesystem::path& path,
                                                           bool require_utf8 = true);

// The same for a file only its owner may read: a symbolic link is refused (ELOOP), and a
// file that others may read is made 0600 before it is read.
[[nodiscard]] Expected<std::string, ReadFailure> read_private_file(
    const std::filesystem::path& path);

// Drops a leading UTF-8 byte-order mark.
[[nodiscard]] std::string_view strip_utf8_bom(std::string_view text) noexcept;

// Creates `dir` and its missing parents with `mode`; an existing folder is no error.
[[nodiscard]] std::error_code make_dirs(const std::filesystem::path& dir, unsigned mode = 0700);

// Creates `dir` with the given mode (parents with the same mode); an existing folder is fine.
[[nodiscard]] Result<void> create_private_dirs(const std::filesystem::path& dir,
                                               unsigned mode = 0700);

}  // namespace brivex
