#include "platform/strconv/strconv.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace vantrel::strconv {
namespace {

// Decimal is a finite non-zero double as its shortest round-trip digits d1 d2 ... dn and the
// decimal exponent of d1 (value = d1.d2...dn × 10^exponent).
struct Decimal {
  bool negative;
  char digits[24];
  int count;
  int exponent;
};

Decimal toDecimal(double value) {
  char buf[40];
  // Scientific form without a precision gives the shortest digits that read back exactly.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  Decimal d{};
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  ++p;  // 'e'
  if (p < end && *p == '+') ++p;
  std::from_chars(p, end, d.exponent);
  (void)ec;
  return d;
}

char* putPlain(char* out, const Decimal& d) {
  const auto count = static_cast<std::size_t>(d.count);
  if (d.exponent < 0) {
    *out++ = '0';
    *out++ = '.';
    out = std::fill_n(out, -d.exponent - 1, '0');
    return std::copy_n(d.digits, count, out);
  }
  const auto whole = static_cast<std::size_t>(d.exponent) + 1;
  if (count <= whole) {
    out = std::copy_n(d.digits, count, out);
    return std::fill_n(out, whole - count, '0');
  }
  out = std::copy_n(d.digits, whole, out);
  *out++ = '.';
  return std::copy_n(d.digits + whole, count - whole, out);
}

char* putExponent(char* out, const Decimal& d, int minExponentDigits) {
  *out++ = d.digits[0];
  if (d.count > 1) {
    *out++ = '.';
    out = std::copy_n(d.digits + 1, d.count - 1, out);
  }
  *out++ = 'e';
  *out++ = d.exponent < 0 ? '-' : '+';
  const int magnitude = std::abs(d.exponent);
  if (minExponentDigits >= 2 && magnitude < 10) *out++ = '0';
  return std::to_chars(out, out + 3, magnitude).ptr;  // at most 324
}

char* putText(char* out, std::string_view text) { return std::copy(text.begin(), text.end(), out); }

}  // namespace

char* PutFloat(char* out, double value, FloatStyle style) {
  if (std::isnan(value)) return putText(out, "NaN");
  if (std::isinf(value)) return putText(out, value > 0 ? "+Inf" : "-Inf");
  // The sign of zero survives, so the text reads back as the same value.
  if (value == 0) return putText(out, std::signbit(value) ? "-0" : "0");
  const Decimal d = toDecimal(value);
  if (d.negative) *out++ = '-';
  switch (style) {
    case FloatStyle::ECMAScript:
      return d.exponent >= -6 && d.exponent < 21 ? putPlain(out, d) : putExponent(out, d, 1);
    case FloatStyle::General:
      return d.exponent < -4 || d.exponent >= 6 ? putExponent(out, d, 2) : putPlain(out, d);
  }
  return out;
}

void AppendFloat(std::string& out, double value, FloatStyle style) {
  char text[MaxFloatBytes];
  out.append(text, PutFloat(text, value, style));
}

}  // namespace vantrel::strconv
