// A channel's output waiting for the server's window, and who waits for it to leave. Pure:
// the session thread asks what may go now, hands that to libssh, and reports how much it
// took; writers complete in the order they wrote, each once all of its bytes are out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brivex::ssh {

template <class Done>
class WriteQueue {
 public:
  // Queues `bytes` behind what is already queued; `done` completes when they are out.
  void push(std::string bytes, Done done) {
    writes_.push_back(Write{std::move(bytes), 0, std::move(done)});
  }

  [[nodiscard]] bool empty() const noexcept { return writes_.empty(); }

  // The next piece that may go: as much of the oldest write as the server's window and one
  // packet allow. Empty when the window is closed or nothing waits.
  [[nodiscard]] std::string_view next(std::uint32_t window, std::size_t max_packet) const {
    if (writes_.empty()) return {};
    const auto& front = writes_.front();
    const std::string_view rest = std::string_view{front.bytes}.substr(front.sent);
    return rest.substr(0, std::min<std::size_t>({rest.size(), window, max_packet}));
  }

  // `n` bytes of next() went out: the writers now complete, oldest first (a write of no
  // bytes completes as soon as everything before it has).
  [[nodiscard]] std::vector<Done> wrote(std::size_t n) {
    if (!writes_.empty()) writes_.front().sent += n;
    std::vector<Done> complete;
    while (!writes_.empty() && writes_.front().sent >= writes_.front().bytes.size()) {
      complete.push_back(std::move(writes_.front().done));
      writes_.pop_front();
    }
    return complete;
  }

  // Forgets everything not yet out: the writers that waited, oldest first.
  [[nodiscard]] std::vector<Done> drop() {
    std::vector<Done> dropped;
    for (auto& write : writes_) dropped.push_back(std::move(write.done));
    writes_.clear();
    return dropped;
  }

 private:
  struct Write {
    std::string bytes;
    std::size_t sent = 0;
    Done done;
  };
  std::deque<Write> writes_;
};

}  // namespace brivex::ssh
