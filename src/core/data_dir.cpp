#include "core/data_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "core/fs.hpp"
#include "platform/folders.hpp"
#include "platform/unique_fd.hpp"

namespace brivex {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kDataFolderName = "brivex";
constexpr std::array<std::string_view, 2> kOlderFolders = {"tolvar", "marlo"};

// stat() with links followed; any failure counts as absence.
bool exists_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_folder_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::error_code last_error() { return {errno, std::system_category()}; }

std::error_code copy_file_private(const fs::path& source, const fs::path& target) {
  // Opened without blocking and refused unless it is a regular file: a named pipe would
  // hang the copy and a device such as /dev/zero would never let it end.
  platform::UniqueFd in{::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (!in) return last_error();
  struct stat st {};
  std::error_code ec;
  if (::fstat(in.get(), &st) != 0) {
    ec = last_error();
  } else if (S_ISDIR(st.st_mode)) {
    ec = {EISDIR, std::system_category()};
  } else if (!S_ISREG(st.st_mode)) {
    ec = {EINVAL, std::system_category()};
  }
  if (ec) return ec;
  platform::UniqueFd out{
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (!out) return last_error();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = last_error();
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        ec = last_error();
        break;
      }
      done += w;
    }
    if (ec) break;
  }
  if (!ec && ::fsync(out.get()) != 0) ec = last_error();
  if (const int err = out.close(); err != 0 && !ec) ec = {err, std::system_category()};
  return ec;
}

// Holds an exclusive lock on the base folder while a migration runs, so that two
// migrations (threads or processes) never share the staging folder.
class MigrationLock {
 public:
  explicit MigrationLock(const fs::path& base)
      : fd_(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_) {
      while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }

 private:
  platform::UniqueFd fd_;
};

Result<void> migrate(const fs::path& old_folder, const fs::path& staging, const fs::path& data) {
  std::error_code ignored;
  fs::remove_all(staging, ignored);
  std::error_code ec = copy_dir_recursive(old_folder, staging);
  if (!ec && ::rename(staging.c_str(), data.c_str()) != 0) ec = last_error();
  if (ec) {
    fs::remove_all(staging, ignored);
    return fail(AppError::io("No se pudieron migrar los datos de " + old_folder.string() + ": " +
                             errno_text(ec.value())));
  }
  return {};
}

}  // namespace

std::error_code copy_dir_recursive(const fs::path& source, const fs::path& target) {
  if (auto ec = make_dirs(target)) return ec;
  DIR* dir = ::opendir(source.c_str());
  if (dir == nullptr) return last_error();
  std::error_code ec;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) ec = last_error();
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path from = source / name;
    const fs::path to = target / name;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) {
      ec = last_error();
      break;
    }
    ec = S_ISDIR(st.st_mode) ? copy_dir_recursive(from, to) : copy_file_private(from, to);
    if (ec) break;
  }
  ::closedir(dir);
  return ec;
}

Result<fs::path> data_dir() {
  // The profile and local folders are not used, but a user whose folders cannot all be
  // resolved has no usable environment.
  auto profile = platform::profile_folder();
  auto base = platform::roaming_folder();
  auto local = platform::local_folder();
  if (!profile || !base || !local) {
    return fail(AppError::io("No se encuentra la carpeta de configuración del usuario"));
  }
  const fs::path data = *base / kDataFolderName;

  if (!exists_following_links(data)) {
    std::optional<MigrationLock> lock;
    if (is_folder_following_links(*base)) lock.emplace(*base);
    const fs::path staging = *base / (std::string{kDataFolderName} + ".migrando");
    for (std::string_view old_name : kOlderFolders) {
      if (exists_following_links(data)) break;  // another migration finished meanwhile
      const fs::path old_folder = *base / old_name;
      if (!is_folder_following_links(old_folder)) continue;
      if (auto moved = migrate(old_folder, staging, data); !moved) return fail(moved.error());
      break;
    }
  }

  if (auto made = create_private_dirs(data); !made) return fail(made.error());
  return data;
}

}  // namespace brivex
