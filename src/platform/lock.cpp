#include "platform/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/folders.hpp"

namespace brivex::platform {

std::optional<std::filesystem::path> running_lock_path() {
  auto local = local_folder();
  if (!local) return std::nullopt;
  return *local / "brivex" / "running.lock";
}

SharedLock& SharedLock::operator=(SharedLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SharedLock::~SharedLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> SharedLock::acquire(const std::filesystem::path& path) {
  std::error_code ignored;
  if (std::filesystem::create_directories(path.parent_path(), ignored)) {
    ::chmod(path.parent_path().c_str(), 0700);
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::string{std::strerror(errno)};
  int rc;
  do {
    rc = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return std::string{std::strerror(err)};
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return std::nullopt;
}

}  // namespace brivex::platform
