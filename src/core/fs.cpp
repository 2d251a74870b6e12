#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/unicode.hpp"
#include "platform/unique_fd.hpp"

namespace brivex {

std::string errno_text(int err) {
  char buf[256];
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return std::string{text} + " (os error " + std::to_string(err) + ")";
}

namespace {

Unexpected<ReadFailure> read_failure(int err) { return fail(ReadFailure{err, errno_text(err)}); }

// Opened without blocking, so that a named pipe cannot hold the reader until a writer comes,
// and read only when it is a regular file: a folder is EISDIR, anything else EINVAL.
Expected<std::string, ReadFailure> read_regular(const std::filesystem::path& path, int flags,
                                                bool make_private, bool require_utf8) {
  platform::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags)};
  if (!fd) return read_failure(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return read_failure(errno);
  if (S_ISDIR(st.st_mode)) return read_failure(EISDIR);
  if (!S_ISREG(st.st_mode)) return read_failure(EINVAL);
  if (make_private && (st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0) {
    return read_failure(errno);
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_failure(errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  fd.reset();
  if (require_utf8 && !is_valid_utf8(data)) {
    return fail(ReadFailure{0, "stream did not contain valid UTF-8"});
  }
  return data;
}

}  // namespace

Expected<std::string, ReadFailure> read_file(const std::filesystem::path& path, bool require_utf8) {
  return read_regular(path, 0, false, require_utf8);
}

Expected<std::string, ReadFailure> read_private_file(const std::filesystem::path& path) {
  return read_regular(path, O_NOFOLLOW, true, true);
}

std::string_view strip_utf8_bom(std::string_view text) noexcept {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

std::error_code make_dirs(const std::filesystem::path& dir, unsigned mode) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = make_dirs(dir.parent_path(), mode)) return parent;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    if (err == EEXIST && std::filesystem::is_directory(dir, ec)) return {};
    return {err, std::system_category()};
  }
  return {};
}

Result<void> create_private_dirs(const std::filesystem::path& dir, unsigned mode) {
  if (auto ec = make_dirs(dir, mode)) return fail(AppError::io(errno_text(ec.value())));
  return {};
}

}  // namespace brivex
