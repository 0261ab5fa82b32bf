/*
 * Reads the clock, does arithmetic on instants, and converts them to and from calendar text. A
 * Time holds Unix nanoseconds, a UTC offset used for display, and, when it comes from Now, a
 * steady clock reading that Sub prefers. Output goes through ToCivil, which splits the instant
 * into calendar fields, and then through the put helpers, which write into a caller's buffer and
 * return the new end. Parsing runs the other way: fields are checked, turned into days and
 * seconds, and last into nanoseconds. The zero Time is a separate state that Add, Sub, ToCivil and
 * ParseRFC3339 treat specially.
 */
#include "platform/timeutil/time.hpp"

#include <time.h>

#include <cstdint>
#include <limits>

namespace vantrel::timeutil {
namespace {

constexpr std::int64_t nanosPerSecond = 1'000'000'000;
constexpr std::int64_t secondsPerDay = 86'400;
// Unix seconds of 0001-01-01T00:00:00Z, the instant the zero Time stands for.
constexpr std::int64_t zeroUnixSeconds = -62'135'596'800;

// Rounds toward negative infinity where C++ division truncates toward zero. Instants before 1970
// need this: second -1 belongs to day -1, not day 0.
constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  // An addition overflows only when both operands have the same sign, so the sign of b tells which
  // end was passed.
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
  std::int64_t diff;
  // A subtraction overflows only when the signs differ; a negative b means the result was too
  // large.
  if (__builtin_sub_overflow(a, b, &diff)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return diff;
}

// daysFromCivil counts days since 1970-01-01 in the proleptic Gregorian calendar, using
// 400-year eras that start on March 1 so the leap day falls at the end of each year.
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  // January and February count as months 10 and 11 of the year before, as the year starts in
  // March.
  y -= m <= 2;
  const std::int64_t era = floorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  // The fraction gives the days before a month counted from March: 0 for March, 31 for April, 61
  // for May.
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146,097 days, and 719,468 moves day 0 to 1970-01-01. That date gives y 1969, era 4,
  // doy 306 and doe 135,080, and 4 × 146,097 + 135,080 - 719,468 is 0.
  return era * 146'097 + doe - 719'468;
}

struct Date {
  std::int64_t year;
  int month, day;
};

// The inverse of daysFromCivil; both must keep the same era length, shift and March-based months.
Date civilFromDays(std::int64_t z) {
  z += 719'468;
  const std::int64_t era = floorDiv(z, 146'097);
  const std::int64_t doe = z - era * 146'097;
  // Takes out the leap days so that dividing by 365 yields the year of the era. The last term
  // matters on an era's final day: doe 146,096 becomes 145,999 and gives year 399, where 146,000
  // would give 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day};
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1..12, as it indexes the table; the parser checks the month before calling.
int daysInMonth(int y, int m) {
  constexpr int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : monthDays[m - 1];
}

// The forms are built in a small buffer and appended once. Years of a Time stay within
// 1..9999, so four digits always suffice.
constexpr std::size_t maxForm = MaxFormBytes;

// Fills exactly width bytes from the right, padding with zeros, so 7 in width 2 becomes "07". The
// value must not be negative, and digits beyond width are lost.
char* putDigits(char* p, int value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

char* putDate(char* p, const Time::Civil& c, char sep) {
  p = putDigits(p, c.year, 4);
  *p++ = sep;
  p = putDigits(p, c.month, 2);
  *p++ = sep;
  return putDigits(p, c.day, 2);
}

char* putClock(char* p, const Time::Civil& c) {
  p = putDigits(p, c.hour, 2);
  *p++ = ':';
  p = putDigits(p, c.minute, 2);
  *p++ = ':';
  return putDigits(p, c.second, 2);
}

// putDateTime writes the date with sep between its parts, a space and the clock.
char* putDateTime(char* p, const Time& t, char sep) {
  const Time::Civil c = t.ToCivil();
  p = putDate(p, c, sep);
  *p++ = ' ';
  return putClock(p, c);
}

// putZone writes "Z" for UTC, else ±hh:mm; seconds of an offset are not shown.
char* putZone(char* p, int offsetSeconds) {
  if (offsetSeconds == 0) {
    *p++ = 'Z';
    return p;
  }
  *p++ = offsetSeconds < 0 ? '-' : '+';
  const int minutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
  p = putDigits(p, minutes / 60 % 100, 2);
  *p++ = ':';
  return putDigits(p, minutes % 60, 2);
}

// digits reads text[pos, pos+n) as a decimal number, or -1 when any of it is not a digit.
int digits(std::string_view text, std::size_t pos, std::size_t n) {
  // This bounds check lets the parser ask for fields of a text of any length before it has looked
  // at the size.
  if (pos + n > text.size()) return -1;
  int value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Read right after the wall clock so that both readings describe nearly the same moment.
  const auto steady = std::chrono::steady_clock::now();
  // localtime_r takes the C library's zone lock on every call; the offset is looked up once
  // per second on each thread instead, which still follows a change of offset.
  thread_local time_t cachedSecond = std::numeric_limits<time_t>::min();
  thread_local int cachedOffset = 0;
  if (ts.tv_sec != cachedSecond) {
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    cachedOffset = static_cast<int>(local.tm_gmtoff);
    cachedSecond = ts.tv_sec;
  }
  Time t = FromUnix(static_cast<std::int64_t>(ts.tv_sec) * nanosPerSecond + ts.tv_nsec, cachedOffset);
  // FromUnix sets no steady reading; adding it here makes Sub between two results of Now immune to
  // wall clock changes.
  t.steady_ = steady;
  return t;
}

Time Time::FromUnix(std::int64_t unixNanos, int offsetSeconds) {
  Time t;
  t.zero_ = false;
  t.unixNanos_ = unixNanos;
  t.offsetSeconds_ = offsetSeconds;
  return t;
}

Time Time::Add(Duration d) const {
  // The zero Time absorbs any duration, so an unset time does not turn into a real one.
  if (zero_) return *this;
  Time t = *this;
  t.unixNanos_ = saturatingAdd(unixNanos_, d.count());
  // Both readings move by the same amount, or Sub on the result would disagree with its wall time.
  if (steady_) {
    const auto moved = saturatingAdd(steady_->time_since_epoch().count(), d.count());
    t.steady_ = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(moved));
  }
  return t;
}

Duration Time::Sub(const Time& other) const {
  if (zero_ || other.zero_) {
    if (zero_ && other.zero_) return Duration::zero();
    // The zero Time lies before any instant that int64 nanoseconds can hold, so the distance
    // saturates.
    return zero_ ? Duration::min() : Duration::max();
  }
  // Steady readings compare only with each other; if either side lacks one, the wall times are
  // used.
  if (steady_ && other.steady_) {
    const auto a = std::chrono::duration_cast<Duration>(steady_->time_since_epoch()).count();
    const auto b = std::chrono::duration_cast<Duration>(other.steady_->time_since_epoch()).count();
    return Duration(saturatingSub(a, b));
  }
  return Duration(saturatingSub(unixNanos_, other.unixNanos_));
}

Time::Civil Time::ToCivil() const {
  if (zero_) return {1, 1, 1, 0, 0, 0, 0};
  // The offset is added in seconds, after the division, so it cannot overflow the nanosecond
  // count. For unixNanos_ -1 and offset 0 this is second -1 with 999,999,999 nanos, the last
  // nanosecond of 1969.
  const std::int64_t seconds = floorDiv(unixNanos_, nanosPerSecond) + offsetSeconds_;
  const auto nanos = static_cast<int>(unixNanos_ - floorDiv(unixNanos_, nanosPerSecond) * nanosPerSecond);
  const std::int64_t days = floorDiv(seconds, secondsPerDay);
  const auto secondOfDay = static_cast<int>(seconds - days * secondsPerDay);
  const Date date = civilFromDays(days);
  Civil c{};
  c.year = static_cast<int>(date.year);
  c.month = date.month;
  c.day = date.day;
  c.hour = secondOfDay / 3600;
  c.minute = secondOfDay / 60 % 60;
  c.second = secondOfDay % 60;
  c.nanos = nanos;
  return c;
}

void AppendRFC3339Nano(std::string& out, const Time& t) {
  const Time::Civil c = t.ToCivil();
  char buf[maxForm];
  char* p = putDate(buf, c, '-');
  *p++ = 'T';
  p = putClock(p, c);
  if (c.nanos != 0) {
    *p++ = '.';
    // Nine digits are written, then trailing zeros removed, so 500,000,000 shows as ".5". The
    // check for nonzero nanos guarantees a digit that stops the trimming before the point.
    p = putDigits(p, c.nanos, 9);
    while (p[-1] == '0') --p;
  }
  p = putZone(p, t.OffsetSeconds());
  out.append(buf, p);
}

char* PutRFC3339Millis(char* p, const Time& t) {
  const Time::Civil c = t.ToCivil();
  p = putDate(p, c, '-');
  *p++ = 'T';
  p = putClock(p, c);
  *p++ = '.';
  // Truncates rather than rounds, so 999,999,999 nanos give 999 and never carry into the seconds.
  p = putDigits(p, c.nanos / 1'000'000, 3);
  return putZone(p, t.OffsetSeconds());
}

char* PutSlashedDateTime(char* p, const Time& t) { return putDateTime(p, t, '/'); }

void AppendRFC3339Millis(std::string& out, const Time& t) {
  char buf[maxForm];
  out.append(buf, PutRFC3339Millis(buf, t));
}

void AppendDateTime(std::string& out, const Time& t) {
  char buf[maxForm];
  out.append(buf, putDateTime(buf, t, '-'));
}

void AppendSlashedDateTime(std::string& out, const Time& t) {
  char buf[maxForm];
  out.append(buf, PutSlashedDateTime(buf, t));
}

namespace {

// unixSeconds already has the offset subtracted; offset is kept for display.
struct ParsedFields {
  std::int64_t unixSeconds;
  std::int64_t nanos;
  int offset;
};

std::optional<ParsedFields> parseRFC3339Fields(std::string_view text) {
  const int year = digits(text, 0, 4);
  const int month = digits(text, 5, 2);
  const int day = digits(text, 8, 2);
  const int hour = digits(text, 11, 2);
  const int minute = digits(text, 14, 2);
  const int second = digits(text, 17, 2);
  // Passing this also proves that the text has at least 19 bytes, since the seconds field ends
  // there, so the separators below can be indexed.
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59) {
    return std::nullopt;
  }
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':' || day > daysInMonth(year, month)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t start = ++pos;
    std::int64_t scale = nanosPerSecond;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits beyond the ninth are below a nanosecond and dropped.
      if (scale > 1) {
        scale /= 10;
        // For ".25" the scale drops to 10^8 and then 10^7, adding up to 250,000,000.
        nanos += (text[pos] - '0') * scale;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= text.size()) return std::nullopt;
  int offset = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const int offsetHours = digits(text, pos + 1, 2);
    const int offsetMinutes = digits(text, pos + 4, 2);
    // The minutes field ends at pos + 6, so once it has parsed, text[pos + 3] is within the text.
    if (offsetHours < 0 || offsetHours > 23 || offsetMinutes < 0 || offsetMinutes > 59 ||
        text[pos + 3] != ':') {
      return std::nullopt;
    }
    offset = (offsetHours * 60 + offsetMinutes) * 60;
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  // Local time runs ahead of UTC by the offset, so it is subtracted: 12:00+02:00 is 10:00 UTC.
  const std::int64_t unixSeconds =
      daysFromCivil(year, month, day) * secondsPerDay + hour * 3600 + minute * 60 + second - offset;
  return ParsedFields{unixSeconds, nanos, offset};
}

}  // namespace

// Checks form and field ranges but not whether a Time can hold the instant: year 9999 is valid
// here, while ParseRFC3339 returns nullopt for it.
bool ValidRFC3339(std::string_view text) { return parseRFC3339Fields(text).has_value(); }

std::optional<Time> ParseRFC3339(std::string_view text) {
  const auto fields = parseRFC3339Fields(text);
  if (!fields) return std::nullopt;
  const auto [unixSeconds, nanos, offset] = *fields;
  // Must come before the multiplication, which overflows for year 1. The comparison is on the
  // instant, so 0001-01-01T01:00:00+01:00 also yields the zero Time.
  if (unixSeconds == zeroUnixSeconds && nanos == 0) return Time();
  std::int64_t unixNanos;
  if (__builtin_mul_overflow(unixSeconds, nanosPerSecond, &unixNanos) ||
      __builtin_add_overflow(unixNanos, nanos, &unixNanos)) {
    return std::nullopt;  // outside the years a Time can hold
  }
  return Time::FromUnix(unixNanos, offset);
}

}  // namespace vantrel::timeutil
