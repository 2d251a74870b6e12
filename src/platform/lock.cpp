#include "platform/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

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

std::optional<std::string> SharedLock::acquire(const std::filesystem::path& path) {
  std::error_code ignored;
  if (std::filesystem::create_directories(path.parent_path(), ignored)) {
    ::chmod(path.parent_path().c_str(), 0700);
  }
  UniqueFd fd{::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (!fd) return std::string{std::strerror(errno)};
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::string{std::strerror(errno)};
  fd_ = std::move(fd);
  return std::nullopt;
}

}  // namespace brivex::platform
