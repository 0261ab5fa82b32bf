#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::timeutil {

using Duration = std::chrono::nanoseconds;

// Time is one instant: a wall-clock reading (nanoseconds since the Unix epoch) with the UTC
// offset of the zone it is shown in, and, when the process took it itself, a reading of the
// steady clock. Ages between two Times that both carry a steady reading are measured on it, so
// setting the wall clock never moves an agent's online state or a session's expiry.
// The default-constructed Time is the zero instant ("never").
class Time {
 public:
  Time() = default;

  // Now reads the wall clock, the local zone's offset at that instant, and the steady clock.
  static Time Now();
  // FromUnix builds a wall-clock-only Time (no steady reading), e.g. from a parsed text.
  static Time FromUnix(std::int64_t unixNanos, int offsetSeconds);

  bool IsZero() const { return zero_; }
  std::int64_t UnixNanos() const { return unixNanos_; }
  int OffsetSeconds() const { return offsetSeconds_; }
  std::optional<std::chrono::steady_clock::time_point> Steady() const { return steady_; }

  // Add moves both readings by d, saturating at the ends of their range; the zero Time stays
  // zero.
  Time Add(Duration d) const;
  // Sub is this − other: on the steady clock when both carry a reading, else on the wall clock;
  // saturated at the ends of the Duration range. The zero Time lies before every other Time.
  Duration Sub(const Time& other) const;
  // Before/After compare the same way Sub measures.
  bool Before(const Time& other) const { return Sub(other).count() < 0; }
  bool After(const Time& other) const { return Sub(other).count() > 0; }

  // Civil fields in the Time's own zone.
  struct Civil {
    int year, month, day, hour, minute, second;
    int nanos;
  };
  Civil ToCivil() const;

 private:
  bool zero_ = true;
  std::int64_t unixNanos_ = 0;
  int offsetSeconds_ = 0;
  std::optional<std::chrono::steady_clock::time_point> steady_;
};

// Clock is the seam through which components read the current time; production code passes
// Time::Now, tests pass a fake.
using Clock = std::function<Time()>;

// AppendRFC3339Nano appends the JSON form: 2006-01-02T15:04:05.999999999Z07:00 with the
// fraction's trailing zeros trimmed (none at all when zero) and "Z" for a zero offset.
void AppendRFC3339Nano(std::string& out, const Time& t);
// AppendRFC3339Millis appends the log form: exactly three fraction digits, then the zone.
void AppendRFC3339Millis(std::string& out, const Time& t);
// AppendDateTime appends "2006-01-02 15:04:05" in the Time's zone (pages).
void AppendDateTime(std::string& out, const Time& t);
// AppendSlashedDateTime appends "2006/01/02 15:04:05" in the Time's zone (log lines).
void AppendSlashedDateTime(std::string& out, const Time& t);
// The log's two forms written at p, which has room for MaxFormBytes; each returns the end of
// the text. For a writer whose buffer is fixed, as they allocate nothing.
inline constexpr std::size_t MaxFormBytes = 40;
char* PutRFC3339Millis(char* p, const Time& t);
char* PutSlashedDateTime(char* p, const Time& t);

// ParseRFC3339 reads an RFC 3339 date-time (fraction optional, zone "Z"/"z" or ±hh:mm).
// Returns nullopt for anything else, including out-of-range fields and instants a Time cannot
// hold (before 1677 or after 2262), except that 0001-01-01T00:00:00Z gives the zero Time, so
// every written Time reads back.
std::optional<Time> ParseRFC3339(std::string_view text);
// ValidRFC3339 checks the same form and field ranges for any year 0000–9999, for texts that
// are only validated, never used as a Time.
bool ValidRFC3339(std::string_view text);

}  // namespace vantrel::timeutil
