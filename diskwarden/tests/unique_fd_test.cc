/*
 * Checks with real descriptors that UniqueFd and UniqueDir close what they own and leave alone
 * what they have given up, by asking the system whether the raw number is still open.
 */
#include "unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <utility>

namespace {

// Reliable only while nothing else in the process opens a file, since a closed number is soon
// handed out again.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesWhatItHoldsOnceAndHandsItOnWhenMoved) {
  int raw = -1;
  {
    UniqueFd a(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(a);
    raw = a.get();
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(a.get(), -1);
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw)) << "the last owner closed it";
}

TEST(UniqueFd, ReleaseKeepsItOpenAndResetClosesTheOldOne) {
  UniqueFd a(open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int first = a.get();
  a.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_NE(a.get(), first);  // opened while the first was still held
  EXPECT_FALSE(IsOpen(first)) << "the old descriptor is closed";
  const int second = a.release();
  EXPECT_FALSE(a);
  EXPECT_TRUE(IsOpen(second)) << "released, not closed";
  UniqueFd again(second);  // closes it at the end
}

TEST(UniqueDir, OwnsTheDescriptorItWasOpenedOn) {
  UniqueFd fd(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  const int raw = fd.get();
  {
    // The stream takes raw over, so fd has to release it below, or both owners would close the
    // same number.
    UniqueDir d(fdopendir(raw));
    ASSERT_TRUE(d);
    (void)fd.release();
    EXPECT_NE(readdir(d.get()), nullptr);
  }
  EXPECT_FALSE(IsOpen(raw));
}

}  // namespace
