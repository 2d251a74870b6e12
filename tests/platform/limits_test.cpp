#include "platform/limits.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace brivex::platform {
namespace {

// From a desktop session's soft limit the raise reaches the hard limit, and a second raise
// changes nothing.
TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GT(limit.rlim_max, 1024u) << "this machine's hard limit leaves nothing to raise";
  const rlim_t hard = limit.rlim_max;
  limit.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  const auto raised = raise_descriptor_limit();
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->soft, hard);
  EXPECT_EQ(raised->hard, hard);
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, hard);

  const auto again = raise_descriptor_limit();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->soft, hard);
}

}  // namespace
}  // namespace brivex::platform
