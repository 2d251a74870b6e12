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

Expected<std::string, ReadFailure> read_file(const std::filesystem::path& path, bool require_utf8) {
  platform::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (!fd) {
    int err = errno;
    return fail(ReadFailure{err, errno_text(err)});
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return fail(ReadFailure{err, errno_text(err)});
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
