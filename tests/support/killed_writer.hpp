// A writer killed at a random moment: a child process runs a write loop and is killed with
// SIGKILL after a delay counted from its start (a fork can take longer than many writes on a
// loaded machine). Forks without exec: call it from a test process that has started no
// thread, and let the child build what it needs after the fork.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

namespace brivex::test {

struct Kill {
  bool ready = false;       // the child said it was ready
  bool wrote_once = false;  // and, when that was asked for, finished one write before the delay
  std::chrono::microseconds one_write{0};  // the time of that write
  bool killed = false;                     // it was ended by the SIGKILL and reaped
};

// Forks a child that runs `loop`, which calls its tick once it is ready and after every whole
// write, and never returns. Waits for the first tick and, with `after_one_write`, for the
// next, sleeps `delay`, kills the child and reaps it.
inline Kill kill_writer(const std::function<void(const std::function<void()>&)>& loop,
                        bool after_one_write, std::chrono::microseconds delay) {
  Kill kill;
  std::array<int, 2> progress{};
  if (::pipe2(progress.data(), O_CLOEXEC) != 0) return kill;
  const pid_t child = ::fork();
  if (child < 0) return kill;
  if (child == 0) {
    ::close(progress[0]);
    loop([fd = progress[1]] {
      const char tick = 1;
      (void)!::write(fd, &tick, 1);
    });
    ::_exit(0);
  }
  ::close(progress[1]);
  const auto wait_for_byte = [fd = progress[0]] {
    char byte = 0;
    return ::read(fd, &byte, 1) == 1;
  };
  kill.ready = wait_for_byte();
  kill.wrote_once = !after_one_write;
  if (after_one_write) {
    const auto start = std::chrono::steady_clock::now();
    kill.wrote_once = wait_for_byte();
    kill.one_write = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
  }
  std::this_thread::sleep_for(delay);
  const int sent = ::kill(child, SIGKILL);
  int status = 0;
  const pid_t reaped = ::waitpid(child, &status, 0);
  ::close(progress[0]);
  kill.killed = sent == 0 && reaped == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  return kill;
}

}  // namespace brivex::test
