#include "platform/http/limits.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace vantrel::http {
namespace {

// The cap's properties over a grid of resources, rather than its formula: never below 1,
// FileReserve left free whenever the cap is above that floor, and more descriptors allowed
// never lower it while more in use never raise it.
TEST(ConnectionLimitFor, HonoursTheReserveAndFollowsEachResource) {
  const std::size_t openFiles[] = {0, 1, 63, 64, 65, 128, 1024, 1025, 65536, 1u << 20};
  const std::size_t inUse[] = {0, 1, 10, 60, 64, 1000, 65536};
  for (const std::size_t open : openFiles) {
    for (const std::size_t used : inUse) {
      SCOPED_TRACE(testing::Message() << "openFiles " << open << ", filesInUse " << used);
      const std::size_t cap = ConnectionLimitFor({.openFiles = open, .filesInUse = used});
      EXPECT_GE(cap, 1u);
      if (cap > 1) {
        EXPECT_LE(used + cap + FileReserve, open);
      }
      EXPECT_GE(ConnectionLimitFor({.openFiles = open + 1, .filesInUse = used}), cap);
      if (used > 0) {
        EXPECT_GE(ConnectionLimitFor({.openFiles = open, .filesInUse = used - 1}), cap);
      }
    }
  }
  // The descriptors beyond the reserve all go to connections.
  EXPECT_EQ(ConnectionLimitFor({.openFiles = 1024, .filesInUse = 60}), 1024 - 60 - FileReserve);
}

TEST(RaiseFileLimit, SoftLimitRaisedToHard) {
  const Resources r = RaiseFileLimit();
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  EXPECT_EQ(files.rlim_cur, files.rlim_max);
  EXPECT_GT(r.openFiles, r.filesInUse);
}

}  // namespace
}  // namespace vantrel::http
