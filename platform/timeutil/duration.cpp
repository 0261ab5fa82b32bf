#include "platform/timeutil/duration.hpp"

#include <algorithm>
#include <cstdint>

namespace vantrel::timeutil {
namespace {

constexpr std::uint64_t second = 1'000'000'000;
// The magnitude of the most negative duration; positive results stay one below it.
constexpr std::uint64_t maxMagnitude = std::uint64_t{1} << 63;

// putDigits writes v in decimal.
char* putDigits(char* p, std::uint64_t v) {
  char buf[20];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *p++ = buf[--n];
  return p;
}

// putScaled writes v / 10^prec with the fraction's trailing zeros trimmed and no point when
// the fraction is zero.
char* putScaled(char* p, std::uint64_t v, int prec) {
  std::uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  p = putDigits(p, v / scale);
  std::uint64_t frac = v % scale;
  if (frac == 0) return p;
  int digits = prec;
  while (frac % 10 == 0) {
    frac /= 10;
    --digits;
  }
  *p++ = '.';
  char* const tail = p + digits;  // the fraction's digits, leading zeros included
  for (char* q = tail; q != p; frac /= 10) *--q = static_cast<char>('0' + frac % 10);
  return tail;
}

char* putText(char* p, std::string_view text) { return std::copy(text.begin(), text.end(), p); }

bool isNumberByte(char c) { return c == '.' || (c >= '0' && c <= '9'); }

// unitNanos is the length of one unit in nanoseconds, 0 for an unknown unit.
std::uint64_t unitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return second;
  if (unit == "m") return 60 * second;
  if (unit == "h") return 3600 * second;
  return 0;
}

// fractionNanos is floor(unit × 0.digits), exact for any number of digits: working from the
// last digit to the first, floor((d·unit + floor(rest)) / 10) equals floor((d·unit + rest) / 10),
// and every intermediate stays below 10·unit.
std::uint64_t fractionNanos(std::string_view digits, std::uint64_t unit) {
  std::uint64_t carry = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    carry = (static_cast<std::uint64_t>(*it - '0') * unit + carry) / 10;
  }
  return carry;
}

}  // namespace

char* PutDuration(char* p, Duration d) {
  const std::int64_t n = d.count();
  // Unsigned negation keeps the magnitude of the most negative value.
  std::uint64_t u = static_cast<std::uint64_t>(n);
  if (n < 0) {
    *p++ = '-';
    u = 0 - u;
  }
  if (u == 0) return putText(p, "0s");
  if (u < second) {
    if (u < 1'000) return putText(putDigits(p, u), "ns");
    if (u < 1'000'000) return putText(putScaled(p, u, 3), "\u00b5s");
    return putText(putScaled(p, u, 6), "ms");
  }
  const std::uint64_t secs = u / second;
  const std::uint64_t hours = secs / 3600;
  const std::uint64_t minutes = secs / 60 % 60;
  if (hours > 0) {
    p = putDigits(p, hours);
    *p++ = 'h';
  }
  if (secs >= 60) {
    p = putDigits(p, minutes);
    *p++ = 'm';
  }
  p = putScaled(p, secs % 60 * second + u % second, 9);
  *p++ = 's';
  return p;
}

void AppendDuration(std::string& out, Duration d) {
  char text[MaxDurationBytes];
  out.append(text, PutDuration(text, d));
}

std::string FormatDuration(Duration d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

std::optional<Duration> ParseDuration(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return Duration::zero();
  if (text.empty()) return std::nullopt;

  std::uint64_t total = 0;
  while (!text.empty()) {
    std::size_t i = 0;
    std::uint64_t whole = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (__builtin_mul_overflow(whole, 10, &whole) ||
          __builtin_add_overflow(whole, static_cast<std::uint64_t>(text[i] - '0'), &whole)) {
        return std::nullopt;
      }
    }
    const bool hasWhole = i > 0;
    std::string_view fraction;
    if (i < text.size() && text[i] == '.') {
      const std::size_t start = ++i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      fraction = text.substr(start, i - start);
    }
    if (!hasWhole && fraction.empty()) return std::nullopt;  // ".s", "s", "."

    const std::size_t unitStart = i;
    while (i < text.size() && !isNumberByte(text[i])) ++i;
    const std::uint64_t unit = unitNanos(text.substr(unitStart, i - unitStart));
    if (unit == 0) return std::nullopt;
    text.remove_prefix(i);

    std::uint64_t value = 0;
    if (__builtin_mul_overflow(whole, unit, &value) ||
        __builtin_add_overflow(value, fractionNanos(fraction, unit), &value) ||
        __builtin_add_overflow(total, value, &total) || total > maxMagnitude) {
      return std::nullopt;
    }
  }
  if (negative) return Duration(static_cast<std::int64_t>(0 - total));
  if (total == maxMagnitude) return std::nullopt;
  return Duration(static_cast<std::int64_t>(total));
}

}  // namespace vantrel::timeutil
