#pragma once

namespace brivex::platform {

// The one owner of a file descriptor: closed once, on destruction, on reset or by close().
// Move-only; -1 owns nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor away (e.g. to libssh, which closes it).
  [[nodiscard]] int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes what is held, if anything, and holds `fd` from now on.
  void reset(int fd = -1) noexcept;
  // Closes now, for the callers that must know: 0, or the errno of the failed close. The
  // descriptor is gone either way (Linux frees it even when close fails).
  [[nodiscard]] int close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace brivex::platform
