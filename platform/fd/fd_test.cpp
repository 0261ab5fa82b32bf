/*
 * Checks on a real pipe that ownership of a descriptor moves between UniqueFd objects without an
 * early or a missed close.
 */
#include "platform/fd/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace vantrel::fd {
namespace {

// F_GETFD changes nothing and fails on a closed descriptor.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, EachDescriptorIsClosedOnceByItsLastOwner) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const int a = pipeFds[0];
  const int b = pipeFds[1];
  {
    UniqueFd first(a);
    UniqueFd moved(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(moved.get(), a);

    UniqueFd other(b);
    other = std::move(moved);  // closes b, takes a
    EXPECT_FALSE(isOpen(b));
    EXPECT_TRUE(isOpen(a));
    EXPECT_EQ(other.get(), a);

    UniqueFd& same = other;
    // Without the self check in the assignment, reset would close a here.
    other = std::move(same);  // a self-move keeps the descriptor open
    EXPECT_TRUE(isOpen(a));
  }
  EXPECT_FALSE(isOpen(a));
}

}  // namespace
}  // namespace vantrel::fd
