#include "platform/strconv/strconv.hpp"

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

void appendPlain(std::string& out, const Decimal& d) {
  const std::string_view digits(d.digits, static_cast<std::size_t>(d.count));
  if (d.exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out.append(digits);
    return;
  }
  const auto whole = static_cast<std::size_t>(d.exponent) + 1;
  if (digits.size() <= whole) {
    out.append(digits);
    out.append(whole - digits.size(), '0');
    return;
  }
  out.append(digits.substr(0, whole));
  out.push_back('.');
  out.append(digits.substr(whole));
}

void appendExponent(std::string& out, const Decimal& d, int minExponentDigits) {
  out.push_back(d.digits[0]);
  if (d.count > 1) {
    out.push_back('.');
    out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
  }
  out.push_back('e');
  out.push_back(d.exponent < 0 ? '-' : '+');
  const int magnitude = std::abs(d.exponent);
  if (minExponentDigits >= 2 && magnitude < 10) out.push_back('0');
  char buf[8];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude);
  (void)ec;
  out.append(buf, end);
}

}  // namespace

void AppendFloat(std::string& out, double value, FloatStyle style) {
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value > 0 ? "+Inf" : "-Inf");
    return;
  }
  if (value == 0) {
    // The sign of zero survives, so the text reads back as the same value.
    out.append(std::signbit(value) ? "-0" : "0");
    return;
  }
  const Decimal d = toDecimal(value);
  if (d.negative) out.push_back('-');
  switch (style) {
    case FloatStyle::ECMAScript:
      if (d.exponent >= -6 && d.exponent < 21) {
        appendPlain(out, d);
      } else {
        appendExponent(out, d, 1);
      }
      return;
    case FloatStyle::General:
      if (d.exponent < -4 || d.exponent >= 6) {
        appendExponent(out, d, 2);
      } else {
        appendPlain(out, d);
      }
      return;
  }
}

}  // namespace vantrel::strconv
