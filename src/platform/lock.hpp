// The lock a running Brivex holds for as long as it runs: the installation package takes it
// exclusively before it replaces the program, and so refuses to while a Brivex runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/unique_fd.hpp"

namespace brivex::platform {

// The lock's file: brivex/running.lock in the local data folder.
[[nodiscard]] std::optional<std::filesystem::path> running_lock_path();

// A shared advisory lock (flock) on one file, released when the owner goes (or with the
// process). Close-on-exec: no child process ever holds it.
class SharedLock {
 public:
  // Takes the lock on `path` (created 0600 with its folder 0700 when missing) without
  // waiting; the system's text when it cannot be opened or someone holds it exclusively.
  [[nodiscard]] std::optional<std::string> acquire(const std::filesystem::path& path);
  [[nodiscard]] bool held() const noexcept { return static_cast<bool>(fd_); }

 private:
  UniqueFd fd_;
};

}  // namespace brivex::platform
