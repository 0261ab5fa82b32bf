/*
 * Checks the time forms, the parser and Time arithmetic, mostly through tables of fixed instants.
 * The form table goes from a Time to its texts, and the accepted table goes from a text to a Time
 * and back to its canonical text, so writer and parser are held against each other. Rejected texts
 * are also put to ValidRFC3339, which differs from the parser only in the years it takes.
 */
#include "platform/timeutil/time.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <array>
#include <cstdint>

namespace vantrel::timeutil {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t second = 1'000'000'000;
// 2026-12-20T01:55:45Z
constexpr std::int64_t base = 1'797'731'745;

// The form is a template argument, so one helper serves all four. If a form overwrote out,
// substr(1) would cut its first character and the comparison would fail.
template <auto Append>
std::string render(const Time& t) {
  std::string out = "x";  // the forms append, never replace
  Append(out, t);
  return out.substr(1);
}

TEST(Time, Forms) {
  struct Case {
    std::int64_t unixNanos;
    int offset;
    const char* nano;
    const char* millis;
    const char* dateTime;
  };
  // The rows sit on edges. A fraction of .999999999 shows that the millisecond form cuts instead
  // of rounding. An offset of 1 second moves 23:59:59 on 29 February to 00:00:00 on 1 March, yet
  // prints +00:00, as Z stands for a zero offset only. -500'000'000 is half a second before the
  // epoch and must round down to 23:59:59 with .5, not towards zero.
  const Case cases[] = {
      {base * second, 0, "2026-12-20T01:55:45Z", "2026-12-20T01:55:45.000Z", "2026-12-20 01:55:45"},
      {base * second + 120'000'000, 0, "2026-12-20T01:55:45.12Z", "2026-12-20T01:55:45.120Z",
       "2026-12-20 01:55:45"},
      {base * second + 999'999'999, 0, "2026-12-20T01:55:45.999999999Z", "2026-12-20T01:55:45.999Z",
       "2026-12-20 01:55:45"},
      {(base - 19'800) * second + 1, 19'800, "2026-12-20T01:55:45.000000001+05:30",
       "2026-12-20T01:55:45.000+05:30", "2026-12-20 01:55:45"},
      {base * second, -8 * 3600, "2026-12-19T17:55:45-08:00", "2026-12-19T17:55:45.000-08:00",
       "2026-12-19 17:55:45"},
      {1'709'251'199 * second, 0, "2024-02-29T23:59:59Z", "2024-02-29T23:59:59.000Z", "2024-02-29 23:59:59"},
      {1'709'251'199 * second, 1, "2024-03-01T00:00:00+00:00", "2024-03-01T00:00:00.000+00:00",
       "2024-03-01 00:00:00"},
      {0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z", "1970-01-01 00:00:00"},
      {-500'000'000, 0, "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500Z", "1969-12-31 23:59:59"},
      {951'782'400 * second, 0, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000Z", "2000-02-29 00:00:00"},
  };
  for (const Case& c : cases) {
    const Time t = Time::FromUnix(c.unixNanos, c.offset);
    EXPECT_EQ(render<AppendRFC3339Nano>(t), c.nano);
    EXPECT_EQ(render<AppendRFC3339Millis>(t), c.millis);
    EXPECT_EQ(render<AppendDateTime>(t), c.dateTime);
    // Positions 4 and 7 are the two dashes of the date, so the slashed form needs no column of its
    // own.
    std::string slashed = c.dateTime;
    slashed[4] = slashed[7] = '/';
    EXPECT_EQ(render<AppendSlashedDateTime>(t), slashed);
  }
}

TEST(Time, ZeroIsYearOne) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  // Zero is a flag of its own, not a count of 0 nanoseconds: the Unix epoch is an ordinary
  // instant.
  EXPECT_FALSE(Time::FromUnix(0, 0).IsZero());
  const Time::Civil c = zero.ToCivil();
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((std::array{c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanos}),
            (std::array{1, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(render<AppendRFC3339Nano>(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(render<AppendRFC3339Millis>(zero), "0001-01-01T00:00:00.000Z");
  const auto parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
}

TEST(Time, NowCarriesSteadyReadingAndLocalOffset) {
  const Time now = Time::Now();
  EXPECT_FALSE(now.IsZero());
  EXPECT_TRUE(now.Steady().has_value());
  // Looks up the offset for the very second that was read, so a daylight-saving switch after the
  // reading cannot make the two differ.
  const time_t seconds = static_cast<time_t>(now.UnixNanos() / second);
  tm local{};
  localtime_r(&seconds, &local);
  EXPECT_EQ(now.OffsetSeconds(), local.tm_gmtoff);
  EXPECT_FALSE(Time::FromUnix(0, 0).Steady().has_value());
}

TEST(Time, AddAndSub) {
  const Time now = Time::Now();
  const Time later = now.Add(90s);
  EXPECT_EQ(later.Sub(now), 90s);
  EXPECT_EQ(now.Sub(later), -90s);
  EXPECT_EQ(later.UnixNanos() - now.UnixNanos(), 90 * second);
  EXPECT_EQ(*later.Steady() - *now.Steady(), 90s);
  EXPECT_TRUE(now.Before(later));
  EXPECT_TRUE(later.After(now));

  // Without a steady reading on both sides the wall clock decides.
  const Time wall = Time::FromUnix(now.UnixNanos() + 5 * second, 3600);
  // wall has no steady reading, so the 5 seconds come from the wall clock; its offset of 3600
  // changes only how it is shown.
  EXPECT_EQ(wall.Sub(now), 5s);
  EXPECT_EQ(wall.Add(-5s).Sub(now), 0s);

  // The zero Time is "never": before everything, and untouched by Add.
  const Time zero;
  EXPECT_TRUE(zero.Before(Time::FromUnix(-second, 0)));
  // The distance to "never" has no real value, so Sub gives the largest Duration.
  EXPECT_EQ(now.Sub(zero), Duration::max());
  EXPECT_EQ(zero.Sub(zero), 0s);
  EXPECT_TRUE(zero.Add(1h).IsZero());

  // Far ends saturate instead of wrapping.
  EXPECT_EQ(now.Add(Duration::max()).Sub(now.Add(Duration::min())), Duration::max());
}

TEST(ParseRFC3339, Accepted) {
  struct Case {
    const char* text;
    std::int64_t unixNanos;
    int offset;
    const char* written;
  };
  // The last column may differ from the input: digits past the ninth are dropped (.1234567891234
  // gives .123456789), trailing zeros go, and -00:00 comes back as Z. The offset +23:59 is 23 *
  // 3600 + 59 * 60 = 86'340 seconds.
  const Case cases[] = {
      {"2026-12-20T01:55:45Z", base * second, 0, "2026-12-20T01:55:45Z"},
      {"2026-12-20t01:55:45z", base * second, 0, "2026-12-20T01:55:45Z"},
      {"2026-12-20T01:55:45.12Z", base * second + 120'000'000, 0, "2026-12-20T01:55:45.12Z"},
      {"2026-12-20T01:55:45.000000001+05:30", (base - 19'800) * second + 1, 19'800,
       "2026-12-20T01:55:45.000000001+05:30"},
      {"2026-12-20T01:55:45.1234567891234Z", base * second + 123'456'789, 0,
       "2026-12-20T01:55:45.123456789Z"},
      {"2026-12-19T17:55:45-08:00", base * second, -8 * 3600, "2026-12-19T17:55:45-08:00"},
      {"2026-12-20T01:55:45-00:00", base * second, 0, "2026-12-20T01:55:45Z"},
      {"2026-12-20T01:55:45.000Z", base * second, 0, "2026-12-20T01:55:45Z"},
      {"2024-02-29T23:59:59+23:59", (1'709'251'199 - 86'340) * second, 86'340, "2024-02-29T23:59:59+23:59"},
      {"1969-12-31T23:59:59.5Z", -500'000'000, 0, "1969-12-31T23:59:59.5Z"},
  };
  for (const Case& c : cases) {
    const auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->UnixNanos(), c.unixNanos) << c.text;
    EXPECT_EQ(t->OffsetSeconds(), c.offset) << c.text;
    EXPECT_FALSE(t->Steady().has_value()) << c.text;
    EXPECT_EQ(render<AppendRFC3339Nano>(*t), c.written);
  }
}

TEST(ParseRFC3339, Rejected) {
  // 1900 is divisible by 4 but is a century not divisible by 400, so it has no 29 February; 2000,
  // in the forms table, has one.
  const char* cases[] = {
      "",
      "2026-12-20",
      "2026-12-20T01:55:45",    // no zone
      "2026-12-20 01:55:45Z",   // space instead of T
      "2026-12-20T01:55:45.Z",  // point without digits
      "2026-12-20T01:55:45ZZ",
      "2026-12-20T01:55:45+0530",
      "2026-12-20T01:55:45+05",
      "2026-12-20T01:55:45+24:00",
      "2026-12-20T01:55:45+05:60",
      "2026-13-20T01:55:45Z",
      "2026-00-20T01:55:45Z",
      "2026-12-00T01:55:45Z",
      "2026-12-32T01:55:45Z",
      "2026-04-31T01:55:45Z",
      "2026-02-29T01:55:45Z",  // not a leap year
      "1900-02-29T01:55:45Z",
      "2026-12-20T24:00:00Z",
      "2026-12-20T01:60:00Z",
      "2026-12-20T01:55:60Z",
      "2026-12-20T1:55:45Z",
      "+2026-12-20T01:55:45Z",
      "2026/12/20T01:55:45Z",
      "9999-12-31T23:59:59Z",  // beyond what a Time holds
      "2026-12-20T01:55:45Z ",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(ParseRFC3339(text)) << text;
    // Every form error is a validation error too; only the range of a Time differs.
    if (std::string_view(text) != "9999-12-31T23:59:59Z") {
      EXPECT_FALSE(ValidRFC3339(text)) << text;
    }
  }
}

// The parser's exception for the zero Time covers the first instant of year 1, not year 0.
TEST(ValidRFC3339, AcceptsYearsATimeCannotHold) {
  for (const char* text : {"9999-12-31T23:59:59Z", "1000-01-01T00:00:00.5+01:00", "0000-01-01T00:00:00Z"}) {
    EXPECT_TRUE(ValidRFC3339(text)) << text;
    EXPECT_FALSE(ParseRFC3339(text)) << text;
  }
  EXPECT_TRUE(ValidRFC3339("2026-12-20T01:55:45.123456789-08:00"));
}

}  // namespace
}  // namespace vantrel::timeutil
