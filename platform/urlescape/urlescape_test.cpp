/*
 * Runs one table through PathSegment and PathSegmentNeedsEscaping, taking the expected answer of
 * the latter from whether input and output differ.
 */
#include "platform/urlescape/urlescape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::urlescape {
namespace {

TEST(PathSegmentTest, KeepsSegmentBytesAndEscapesTheRest) {
  // The row with \x00 states its length, as a plain literal would end at the NUL and test an empty
  // segment.
  const struct {
    std::string in, want;
  } cases[] = {
      {"web-1", "web-1"},
      {"a.b_c~D9", "a.b_c~D9"},
      {"!$&'()*+,;=:@", "!$&'()*+,;=:@"},
      {"rack#7", "rack%237"},
      {"a?b", "a%3Fb"},
      {"x/y", "x%2Fy"},
      {"50%", "50%25"},
      {"edge 3", "edge%203"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {std::string("\x00\x1F\x7F", 3), "%00%1F%7F"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"\xFF", "%FF"},
      {"", ""},
      {"..", ".."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PathSegment(c.in), c.want);
    EXPECT_EQ(PathSegmentNeedsEscaping(c.in), c.in != c.want);
  }
}

}  // namespace
}  // namespace vantrel::urlescape
