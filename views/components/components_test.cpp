/*
 * Pins the exact text and limits of the display helpers, so a change in wording, rounding or
 * comparison shows up as a failed case. Most tests walk a table of inputs and wanted results, with
 * ages counted back from one fixed instant. Two sweeps instead take printf as the reference and
 * compare thousands of values with what snprintf prints for the same double. Their pseudo-random
 * inputs grow from a fixed start, so a failure comes back on the next run.
 */
#include "views/components/components.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/html/render_testing.hpp"

namespace vantrel::views::components {
namespace {

using namespace std::chrono_literals;
using std::chrono::hours;
using timeutil::Duration;
using timeutil::Time;

constexpr Duration day = hours(24);

// A wall-clock-only instant, so ages are exact and independent of the machine's clock.
const Time now = Time::FromUnix(1'700'000'000'000'000'000, 0);

TEST(FormatBytesTest, UnitsAndRounding) {
  struct Case {
    std::uint64_t bytes;
    std::string want;
  };
  // The unit is picked before rounding, which is why a count just short of the next unit reads
  // 1024: 2^20 - 1 bytes are 1023.999 KB and print as "1024.00 KB", not "1.00 MB". TB has no
  // successor, so 2^50 stays "1024.00 TB".
  const std::vector<Case> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {(1u << 20) - 1, "1024.00 KB"},
      {1u << 20, "1.00 MB"},
      {(1u << 30) - 1, "1024.00 MB"},
      {1u << 30, "1.00 GB"},
      {3ull << 30, "3.00 GB"},
      {1ull << 40, "1.00 TB"},
      {1ull << 50, "1024.00 TB"},
      {std::numeric_limits<std::uint64_t>::max(), "16777216.00 TB"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatBytes(c.bytes), c.want) << c.bytes;
}

TEST(FormatPercentTest, OneDecimalUnclamped) {
  struct Case {
    double percent;
    std::string want;
  };
  const std::vector<Case> cases = {
      {45.678, "45.7%"}, {0, "0.0%"}, {150, "150.0%"}, {-2.5, "-2.5%"}, {99.95, "100.0%"}, {0.04, "0.0%"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatPercent(c.percent), c.want) << c.percent;
}

// The fixed-point texts must round exactly as printf's "%.2f" and "%.1f" do, ties and
// binary near-ties included.
TEST(FormatBytesTest, RoundsLikePrintf) {
  char want[64];
  for (std::uint64_t unit : {1ull << 10, 1ull << 20, 1ull << 30, 1ull << 40}) {
    for (std::uint64_t bytes = unit; bytes < unit * 3; bytes += unit / 1000 + 1) {
      // Dividing by a power of two is exact here, so snprintf does the only rounding.
      const double scaled = static_cast<double>(bytes) / static_cast<double>(unit);
      std::snprintf(want, sizeof want, "%.2f", scaled);
      // Just the digits are compared; the prefix cut drops the unit, which the table test covers.
      ASSERT_EQ(FormatBytes(bytes).substr(0, std::strlen(want)), want) << bytes;
    }
  }
  // Exact ties at every unit, counts from 2^53 up (no longer exact as a double), and a walk
  // over every magnitude up to 2^64 - 1.
  std::vector<std::uint64_t> counts;
  for (int shift : {10, 20, 30, 40}) {
    const std::uint64_t unit = std::uint64_t{1} << shift;
    for (std::uint64_t whole : {1, 2, 1023}) {
      // The first two are true ties, resolved to even: with a unit of 1024, 1152 bytes are 1.125
      // and print 1.12, 1408 are 1.375 and print 1.38. The other two lie one byte below .625 and
      // one above .875.
      counts.insert(counts.end(), {whole * unit + unit / 8, whole * unit + 3 * unit / 8,
                                   whole * unit + 5 * unit / 8 - 1, whole * unit + 7 * unit / 8 + 1});
    }
  }
  for (std::uint64_t c = (std::uint64_t{1} << 53) - 3; c < (std::uint64_t{1} << 53) + 3; ++c)
    counts.push_back(c);
  counts.push_back(~std::uint64_t{0});
  std::uint64_t x = 0x9e3779b97f4a7c15;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // The shift of 0 to 53 spreads the counts over the magnitudes; at 53 a value below 2^11 is
    // left.
    counts.push_back(x >> (x % 54));
  }
  for (const std::uint64_t bytes : counts) {
    // Below 1 KB the text is a whole number without decimals, so "%.2f" says nothing about it.
    if (bytes < 1024) continue;
    const int shift = bytes >= (1ull << 40)   ? 40
                      : bytes >= (1ull << 30) ? 30
                      : bytes >= (1ull << 20) ? 20
                                              : 10;
    std::snprintf(want, sizeof want, "%.2f", static_cast<double>(bytes) / static_cast<double>(1ull << shift));
    ASSERT_EQ(FormatBytes(bytes).substr(0, std::strlen(want)), want) << bytes;
  }
}

// One decimal is printf's "%.1f" (the bar widths were once printed with it): a sweep over
// ties, the widths that used/total bars give, every magnitude and random bit patterns.
TEST(OneDecimalTest, RoundsLikePrintf) {
  using limits = std::numeric_limits<double>;
  // Most of these decimals have no exact binary form and fall to one side: 0.15 is stored slightly
  // low and prints 0.1, 0.05 slightly high and prints 0.1 too. 0.25 is exact, a tie that goes to
  // the even 0.2.
  std::vector<double> values = {0.05, 0.15, 0.25, 0.35, 2.45, 99.95, -0.05, 1e300, -1e-300, 0.0, -0.0};
  for (const double special : {limits::denorm_min(), limits::max(), limits::infinity(), -limits::infinity(),
                               limits::quiet_NaN(), -limits::quiet_NaN()}) {
    values.push_back(special);
  }
  for (int i = -2000; i <= 20000; ++i) values.push_back(i * 0.005);
  for (int total = 1; total <= 300; ++total) {
    for (int used = 0; used <= total + 2; ++used) {
      const double fraction = static_cast<double>(used) / static_cast<double>(total);
      values.push_back(fraction * 100);
    }
  }
  for (int e = -30; e <= 300; ++e) {
    const double p = std::pow(10.0, e);
    // nextafter gives the largest double below p * 0.05: at p = 1 that prints 0.0 where 0.05
    // itself prints 0.1.
    values.insert(values.end(), {p, 0.55 * p, -0.45 * p, std::nextafter(p * 0.05, 0.0)});
  }
  std::uint64_t x = 0x9e3779b97f4a7c15;
  for (int i = 0; i < 200000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    double v;
    std::memcpy(&v, &x, sizeof v);
    values.push_back(v);
  }
  // The largest double has 309 digits before the point; sign, point, decimal and terminator still
  // fit.
  char want[400];
  for (double v : values) {
    std::snprintf(want, sizeof want, "%.1f", v);
    std::string got;
    AppendOneDecimal(got, v);
    // Comparing text also works for NaN, which never equals itself as a number.
    ASSERT_EQ(got, want) << v;
    ASSERT_EQ(FormatPercent(v), got + "%") << v;
  }
}

TEST(FormatTimeTest, RelativeSteps) {
  struct Case {
    Duration ago;
    std::string want;
  };
  // Counts are truncated, so 59 days are 59 / 30 = 1 month. A negative age puts t after now.
  const std::vector<Case> cases = {
      {0s, "Just now"},
      {59s, "Just now"},
      {60s - 1ns, "Just now"},
      {60s, "1 minutes ago"},
      {119s, "1 minutes ago"},
      {hours(1) - 1s, "59 minutes ago"},
      {hours(1), "1 hours ago"},
      {day - 1s, "23 hours ago"},
      {day, "1 days ago"},
      {29 * day + hours(23), "29 days ago"},
      {30 * day - 1ns, "29 days ago"},
      {30 * day, "1 months ago"},
      {59 * day, "1 months ago"},
      {60 * day, "2 months ago"},
      {180 * day + 1s, "6 months ago"},
      {-10s, "Just now"},
      {-(400 * day), "Just now"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatTime(now.Add(-c.ago), now), c.want) << c.ago.count() << "ns ago";
  }
  EXPECT_EQ(FormatTime(Time{}, now), "Never");
}

TEST(IsAgentOnlineTest, StrictlyUnderFifteenSeconds) {
  struct Case {
    Duration ago;
    bool want;
  };
  const std::vector<Case> cases = {
      {0s, true},   {14999ms, true}, {15s - 1ns, true},  {15s, false},
      {20s, false}, {-1s, true},     {181 * day, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsAgentOnline(now.Add(-c.ago), now), c.want) << c.ago.count() << "ns ago";
  }
  EXPECT_FALSE(IsAgentOnline(Time{}, now));
}

TEST(CalcProgressClassTest, StrictLimits) {
  struct Case {
    double fraction;
    std::string_view want;
  };
  // The limits themselves belong to the lower level, and NaN fails both comparisons and gets no
  // class.
  const std::vector<Case> cases = {
      {0, ""},
      {0.6, ""},
      {0.61, "progress-medium"},
      {0.8, "progress-medium"},
      {0.8001, "progress-high"},
      {1.5, "progress-high"},
      {-1, ""},
      {std::nan(""), ""},
      {std::numeric_limits<double>::infinity(), "progress-high"},
  };
  for (const Case& c : cases) EXPECT_EQ(calcProgressClass(c.fraction), c.want) << c.fraction;
}

TEST(AgentStatusBadgeTest, OnlineAndOffline) {
  // Renders through a Writer; the result is compared whole, so stray text around the pill fails
  // too.
  const auto badge = [](bool online) {
    return html::test::RenderText(
        html::Component([online](html::Writer& w) { WriteAgentStatusBadge(w, online); }));
  };
  EXPECT_EQ(badge(true), R"(<span class="status-badge status-green" style="margin: 0;">Online</span>)");
  EXPECT_EQ(badge(false), R"(<span class="status-badge status-red" style="margin: 0;">Offline</span>)");
}

}  // namespace
}  // namespace vantrel::views::components
