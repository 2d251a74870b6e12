// How far the reader of a streamed channel may fall behind: bytes taken from the channel
// count against `limit` until the reader acknowledges them. Once nothing more fits, the
// window stays shut until the reader is back within half of it, so that a reader acking
// in small steps does not make the channel stop and start for every step. Pure: the session
// thread says what it took and what the reader acknowledged.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace brivex::ssh {

class OutputWindow {
 public:
  explicit OutputWindow(std::size_t limit) : limit_(limit) {}

  // How many bytes may be taken now.
  [[nodiscard]] std::size_t room() const {
    if (shut_) return 0;
    return limit_ - static_cast<std::size_t>(taken_ - acked_);
  }

  // `bytes` taken, at most room().
  void took(std::size_t bytes) {
    taken_ += bytes;
    if (taken_ - acked_ >= limit_) shut_ = true;
  }

  // The reader's running total of the bytes it has consumed. A total that goes back or
  // beyond what was taken changes nothing past what was taken. True when it opens the
  // window again.
  bool acknowledge(std::uint64_t total) {
    acked_ = std::clamp(total, acked_, taken_);
    if (!shut_ || taken_ - acked_ > limit_ / 2) return false;
    shut_ = false;
    return true;
  }

  [[nodiscard]] bool shut() const { return shut_; }

 private:
  std::size_t limit_;
  std::uint64_t taken_ = 0;
  std::uint64_t acked_ = 0;
  bool shut_ = false;
};

}  // namespace brivex::ssh
