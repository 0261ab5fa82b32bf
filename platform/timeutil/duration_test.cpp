/*
 * Checks the duration parser and formatter against tables of texts and values. One parser table
 * lists texts with the exact nanosecond count they must give, the other lists texts it must
 * refuse. The formatter's table runs both ways: the value must print as the listed text, and that
 * text must parse back to the same value. A change to the compact form therefore has to be matched
 * in ParseDuration, or the round trip fails.
 */
#include "platform/timeutil/duration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace vantrel::timeutil {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The two ends of the range are not symmetric: the negative one has magnitude 2^63, one more than
// the positive one, so both need their own cases.
constexpr nanoseconds maxNanos{std::numeric_limits<std::int64_t>::max()};
constexpr nanoseconds minNanos{std::numeric_limits<std::int64_t>::min()};

// Units may come in any order, and a number may lack digits on one side of its point, as in
// "10.5s4m", "5.s" and ".5s".
TEST(ParseDuration, Accepts) {
  const struct {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", {}},
      {"+0", {}},
      {"-0", {}},
      {"0s", {}},
      {"5s", seconds(5)},
      {"+5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"1.5s", milliseconds(1500)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\u00b5s", microseconds(12)},
      {"12\u03bcs", microseconds(12)},
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"1.5m", seconds(90)},
      {"1m30s", seconds(90)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      // Beyond double's 53 bits: the integral part must not pass through floating point.
      {"9007199254.740993ms", nanoseconds(9007199254740993)},
      // Fractions are exact and truncated below one nanosecond.
      {"0.3333333333333333333h", nanoseconds(1199999999999)},
      {"1.9ns", nanoseconds(1)},
      {"0.000000000999999999999s", {}},
      {"9223372036854775807ns", maxNanos},
      {"2562047h47m16.854775807s", maxNanos},
      {"-9223372036854775808ns", minNanos},
      {"-9223372036.854775808s", minNanos},
  };
  for (const auto& c : cases) {
    // An empty optional compares unequal to a duration, so a refused text fails here without being
    // dereferenced.
    EXPECT_EQ(ParseDuration(c.text), c.want) << c.text;
  }
}

// The values out of range stop at different checks: 18446744073709551616 is 2^64 and overflows
// while its digits are read, whereas 3000000h is 1.08e19 ns, which fits 64 unsigned bits but
// exceeds 2^63. In "1h-2m" the second sign is read as part of the unit, and "h-" is unknown.
TEST(ParseDuration, Rejects) {
  const char* cases[] = {
      "",
      "+",
      "-",
      "3",
      "15",
      "00",
      "s",
      ".",
      "-.",
      ".s",
      "+.s",
      "1d",
      "1x",
      "1e3s",
      "1 s",
      "1s ",
      "1s2",
      "1.5.5s",
      "1h-2m",
      // Out of the int64 nanosecond range, from both sides and through sums and fractions.
      "9223372036854775808ns",
      "-9223372036854775809ns",
      "9223372036854775807ns1ns",
      "2562047h47m16.854775808s",
      "3000000h",
      "99999999999999999999ns",
      "18446744073709551616ns",
      "-2562048h",
  };
  for (const char* text : cases) {
    EXPECT_EQ(ParseDuration(text), std::nullopt) << '"' << text << '"';
  }
}

// The unit is picked by size without rounding up: 999999999 ns is still below a second and prints
// as 999.999999ms.
TEST(FormatDuration, CompactForm) {
  const struct {
    Duration d;
    const char* want;
  } cases[] = {
      {{}, "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {microseconds(1), "1\u00b5s"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {microseconds(2200), "2.2ms"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(500), "500ms"},
      {nanoseconds(999999999), "999.999999ms"},
      {nanoseconds(1000000001), "1.000000001s"},
      {milliseconds(1500), "1.5s"},
      {seconds(15), "15s"},
      {seconds(60), "1m0s"},
      {seconds(90), "1m30s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {hours(1), "1h0m0s"},
      {hours(2) + minutes(45) + milliseconds(500), "2h45m0.5s"},
      {hours(100), "100h0m0s"},
      {seconds(-2), "-2s"},
      {nanoseconds(-1500), "-1.5\u00b5s"},
      {maxNanos, "2562047h47m16.854775807s"},
      {minNanos, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
    EXPECT_EQ(ParseDuration(FormatDuration(c.d)), c.d) << "round trip of " << c.want;
  }
}

TEST(AppendDuration, AppendsToExistingText) {
  std::string out = "interval=";
  AppendDuration(out, seconds(15));
  EXPECT_EQ(out, "interval=15s");
}

}  // namespace
}  // namespace vantrel::timeutil
