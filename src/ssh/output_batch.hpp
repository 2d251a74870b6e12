// A channel's output on its way to one reader, in fewer, larger pieces: bytes collect until
// `threshold` of them are held (checked after each whole message, so a piece may be larger)
// or until the next tick of a `period` clock whose first tick is due at the start. A tick
// taken more than `late` after it was due starts the clock anew from that moment, so missed
// ticks are never caught up in a burst. Pure: the session thread says what came and when,
// and asks when to look again.
//
// Ticks with nothing to send are not taken at all: while nothing is held the clock runs on
// paper, so a quiet channel costs no wake-ups.
//
// Output after a quiet spell (nothing held, and no piece sent within the last period) leaves
// at once: an echo is not kept waiting for a tick. What follows it waits for the ticks again,
// so a channel sends at most one piece more per period than the ticks alone would.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brivex::ssh {

struct BatchTiming {
  std::size_t threshold = 65536;
  std::chrono::milliseconds period{16};
  std::chrono::milliseconds late{5};
};

class OutputBatch {
 public:
  using Clock = std::chrono::steady_clock;

  OutputBatch(BatchTiming timing, Clock::time_point start)
      : timing_(timing), next_tick_(start), last_sent_(start - timing.period) {}

  // One message's bytes, arrived at `now`; the piece to send at once when the threshold is
  // reached or the channel was quiet.
  [[nodiscard]] std::optional<std::string> add(std::string_view bytes, Clock::time_point now) {
    const bool quiet = held_.empty() && now - last_sent_ >= timing_.period;
    if (held_.empty()) skip_quiet_ticks(now);
    held_.append(bytes);
    if (quiet || held_.size() >= timing_.threshold) return send(now);
    return std::nullopt;
  }

  // When the tick that will send what is held is due; none while nothing is held.
  [[nodiscard]] std::optional<Clock::time_point> due() const {
    if (held_.empty()) return std::nullopt;
    return next_tick_;
  }

  // Takes the tick due by `now`, if one is: the piece to send.
  [[nodiscard]] std::optional<std::string> tick(Clock::time_point now) {
    if (held_.empty()) {
      skip_quiet_ticks(now);
      return std::nullopt;
    }
    if (now < next_tick_) return std::nullopt;
    next_tick_ =
        now - next_tick_ > timing_.late ? now + timing_.period : next_tick_ + timing_.period;
    return send(now);
  }

  // Whatever is held, for the end of the stream.
  [[nodiscard]] std::string take() { return std::exchange(held_, std::string{}); }

 private:
  std::string send(Clock::time_point now) {
    last_sent_ = now;
    return take();
  }

  // The ticks due by `now` that found nothing to send, taken on time.
  void skip_quiet_ticks(Clock::time_point now) {
    if (next_tick_ > now) return;
    const auto missed = (now - next_tick_) / timing_.period + 1;
    next_tick_ += missed * timing_.period;
  }

  BatchTiming timing_;
  Clock::time_point next_tick_;
  Clock::time_point last_sent_;
  std::string held_;
};

}  // namespace brivex::ssh
