#include "core/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "core/fs.hpp"
#include "platform/random.hpp"
#include "platform/unique_fd.hpp"

namespace brivex {
namespace {

bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

AppError io_errno(int err) { return AppError::io(errno_text(err)); }

// Flushes the folder's entry list so that the rename itself survives a crash.
void sync_folder(const std::filesystem::path& file) {
  auto folder = file.parent_path();
  if (folder.empty()) folder = ".";
  const platform::UniqueFd fd{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!fd) return;
  ::fsync(fd.get());
}

// Creates `temporary` exclusively, fills it, flushes it and renames it over `target`.
Result<void> write_then_rename(const std::filesystem::path& temporary,
                               const std::filesystem::path& target, std::string_view content) {
  platform::UniqueFd fd{
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (!fd) return fail(io_errno(errno));
  auto abandon = [&](int err) {
    (void)fd.close();
    ::unlink(temporary.c_str());
    return fail(io_errno(err));
  };
  if (!write_all(fd.get(), content)) return abandon(errno);
  if (::fsync(fd.get()) != 0) return abandon(errno);
  if (const int err = fd.close(); err != 0) return abandon(err);
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temporary.c_str());
    return fail(io_errno(err));
  }
  sync_folder(target);
  return {};
}

}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view content) {
  std::array<std::uint8_t, 8> random{};
  if (!platform::fill_random(random)) return fail(AppError::io("unexpected situation"));
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < random.size(); ++i) value |= std::uint64_t{random[i]} << (8 * i);
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".%ld.%016llx.tmp", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(value));
  std::filesystem::path temporary = target;
  temporary += suffix;
  return write_then_rename(temporary, target, content);
}

Result<void> replace_file_via(const std::filesystem::path& temporary,
                              const std::filesystem::path& target, std::string_view content) {
  // A leftover from a crashed write is removed rather than reused, so the exclusive
  // create below never follows a planted link.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return fail(io_errno(errno));
  return write_then_rename(temporary, target, content);
}

}  // namespace brivex
