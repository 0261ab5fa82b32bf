#include "cmd/agent/format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace vantrel::agent {
namespace {

TEST(FormatBytesTest, Table) {
  constexpr std::uint64_t KB = 1024, MB = KB * 1024, GB = MB * 1024;
  const struct {
    std::uint64_t bytes;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {KB, "1.0 KB"},
      {1126, "1.1 KB"},
      // Exact ties go to the even tenth.
      {1280, "1.2 KB"},
      {1792, "1.8 KB"},
      {2304, "2.2 KB"},
      {MB + MB / 4, "1.2 MB"},
      {GB + 3 * GB / 4, "1.8 GB"},
      // The unit follows the count, not the rounded figure.
      {MB - 1, "1024.0 KB"},
      {MB, "1.0 MB"},
      {GB - 1, "1024.0 MB"},
      {GB, "1.0 GB"},
      {2048 * GB, "2048.0 GB"},
      {std::numeric_limits<std::uint64_t>::max(), "17179869184.0 GB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatBytes(c.bytes), c.want) << c.bytes;
  }
}

}  // namespace
}  // namespace vantrel::agent
