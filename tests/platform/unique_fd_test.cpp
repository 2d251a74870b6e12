#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace brivex::platform {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
  int read = -1;
  int write = -1;
};

// A move hands the descriptor on without closing it; an assignment closes what the target
// held, and the owner closes exactly once at its end.
TEST(UniqueFd, MovesCloseOnlyWhatIsLetGo) {
  const Pipe pipe;
  {
    UniqueFd third{pipe.write};
    {
      UniqueFd first{pipe.read};
      UniqueFd second{std::move(first)};
      EXPECT_EQ(second.get(), pipe.read);
      third = std::move(second);
    }
    EXPECT_FALSE(is_open(pipe.write));
    EXPECT_TRUE(is_open(pipe.read));
    EXPECT_EQ(third.get(), pipe.read);
  }
  EXPECT_FALSE(is_open(pipe.read));
}

// Handing the same descriptor back keeps it open; release gives it away untouched.
TEST(UniqueFd, ResetAndReleaseLeaveTheDescriptorAsTheyShould) {
  const Pipe pipe;
  UniqueFd fd{pipe.read};
  fd.reset(pipe.read);
  EXPECT_TRUE(is_open(pipe.read));
  fd.reset(pipe.write);
  EXPECT_FALSE(is_open(pipe.read));

  const int given = fd.release();
  EXPECT_EQ(given, pipe.write);
  EXPECT_FALSE(fd);
  fd.reset();
  EXPECT_TRUE(is_open(given));
  ::close(given);
}

// close() reports the system's answer once; the owner is empty afterwards.
TEST(UniqueFd, CloseReportsOnceAndEmpties) {
  const Pipe pipe;
  ::close(pipe.write);
  UniqueFd fd{pipe.read};
  EXPECT_EQ(fd.close(), 0);
  EXPECT_FALSE(fd);
  EXPECT_FALSE(is_open(pipe.read));
  EXPECT_EQ(fd.close(), 0);

  UniqueFd stale{pipe.read};  // already closed: the failure is the caller's to see
  EXPECT_EQ(stale.close(), EBADF);
}

}  // namespace
}  // namespace brivex::platform
