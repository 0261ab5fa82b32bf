#include "platform/http/limits.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace vantrel::http {
namespace {

TEST(ConnectionLimitFor, TheScarcerResourceDecides) {
  // systemd's default soft limit: descriptors decide.
  EXPECT_EQ(ConnectionLimitFor({.openFiles = 1024, .filesInUse = 60, .maxMappings = 65530,
                                .mappingsInUse = 300, .threads = 15}),
            1024u - 60 - 64);
  // A high open-file limit: the kernel's default vm.max_map_count decides, two per connection.
  EXPECT_EQ(ConnectionLimitFor({.openFiles = 1 << 20, .filesInUse = 60, .maxMappings = 65530,
                                .mappingsInUse = 300, .threads = 15}),
            (65530u - 300 - 60 - 1024) / 2);
  // Nothing left: one connection still, so the server answers somebody.
  EXPECT_EQ(ConnectionLimitFor({.openFiles = 50, .filesInUse = 60, .maxMappings = 65530,
                                .mappingsInUse = 300, .threads = 1}),
            1u);
}

TEST(RaiseFileLimit, SoftLimitRaisedToHard) {
  const Resources r = RaiseFileLimit(4);
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  EXPECT_EQ(files.rlim_cur, files.rlim_max);
  EXPECT_GT(r.openFiles, r.filesInUse);
  EXPECT_GT(r.maxMappings, r.mappingsInUse);
  EXPECT_EQ(r.threads, 4u);
}

}  // namespace
}  // namespace vantrel::http
