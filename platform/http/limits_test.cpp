#include "platform/http/limits.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace vantrel::http {
namespace {

TEST(ConnectionLimitFor, FollowsTheDescriptorsLeftAfterTheReserve) {
  const Resources base{.openFiles = 1024, .filesInUse = 60};
  const std::size_t cap = ConnectionLimitFor(base);
  // A reserve is kept beyond the descriptors already open.
  EXPECT_LT(cap, base.openFiles - base.filesInUse);
  EXPECT_GT(cap, base.openFiles / 2);
  // More descriptors allowed: as many more connections; more in use: as many fewer.
  EXPECT_EQ(ConnectionLimitFor({.openFiles = 2024, .filesInUse = 60}), cap + 1000);
  EXPECT_EQ(ConnectionLimitFor({.openFiles = 1024, .filesInUse = 70}), cap - 10);
  // Nothing left: one connection still, so the server answers somebody.
  EXPECT_EQ(ConnectionLimitFor({.openFiles = 50, .filesInUse = 60}), 1u);
  EXPECT_EQ(ConnectionLimitFor({}), 1u);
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
