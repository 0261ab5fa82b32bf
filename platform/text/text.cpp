#include "platform/text/text.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>

#include "platform/strconv/strconv.hpp"

namespace vantrel::text {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = ToLower(c);
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  const std::size_t n = std::max(a.size(), b.size());
  std::size_t diff = a.size() ^ b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char ca = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char cb = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<std::size_t>(ca ^ cb);
  }
  return diff == 0;
}

void AppendHTMLEscaped(std::string& out, std::string_view value) {
  EscapeHTMLPieces(value, [&out](std::string_view piece) {
    out.append(piece);
    return true;
  });
}

void AppendPercentEncoded(std::string& out, std::string_view s, const ByteSet& bare) {
  for (const char c : s) {
    if (bare.Has(c)) {
      out.push_back(c);
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(strconv::UpperHexDigits[b >> 4]);
    out.push_back(strconv::UpperHexDigits[b & 0xf]);
  }
}

std::string PercentEncode(std::string_view s, const ByteSet& bare) {
  std::string out;
  out.reserve(s.size());
  AppendPercentEncoded(out, s, bare);
  return out;
}

bool NeedsPercentEncoding(std::string_view s, const ByteSet& bare) {
  return !std::ranges::all_of(s, [&bare](char c) { return bare.Has(c); });
}

namespace {

// validStart tells whether tail, shorter than the sequence its first byte begins, holds the
// start of a valid sequence. The bytes after the second are 0x80-0xBF in every sequence, so
// completing tail with 0x80s keeps it valid exactly when it was a valid start; a lone lead byte
// is one when it begins a sequence at all.
bool validStart(std::string_view tail) {
  if (tail.size() == 1) {
    const auto b = static_cast<unsigned char>(tail[0]);
    return b >= 0xc2 && b <= 0xf4;
  }
  std::array<char, 4> padded;
  padded.fill('\x80');
  std::ranges::copy(tail, padded.begin());
  const strconv::Rune rune = strconv::DecodeRune(std::string_view(padded.data(), padded.size()));
  return rune.valid && rune.size > tail.size();
}

bool validUTF8(std::string_view s, bool allowCut) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s.front()) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    const strconv::Rune rune = strconv::DecodeRune(s);
    if (!rune.valid) {
      return allowCut && s.size() < 4 && validStart(s);
    }
    s.remove_prefix(rune.size);
  }
  return true;
}

}  // namespace

bool ValidUTF8(std::string_view s) { return validUTF8(s, false); }

bool ValidUTF8Prefix(std::string_view s) { return validUTF8(s, true); }

void AppendSanitizedUTF8(std::string& out, std::string_view s) {
  while (!s.empty()) {
    const strconv::Rune rune = strconv::DecodeRune(s);
    out.append(rune.valid ? s.substr(0, rune.size) : std::string_view("\xEF\xBF\xBD"));
    s.remove_prefix(rune.size);
  }
}

std::string SanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendSanitizedUTF8(out, s);
  return out;
}

void AppendHex(std::string& out, std::string_view s) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(strconv::LowerHexDigits[b >> 4]);
    out.push_back(strconv::LowerHexDigits[b & 0xF]);
  }
}

bool DecodeHex(std::string_view hex, std::string& out) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return false;
  out.clear();
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<char>(high << 4 | low));
  }
  return true;
}

// Every row of a page formats several figures, so the usual magnitudes are done in integer
// arithmetic by PutFixedBinary; the rest goes through std::to_chars, which is specified to match
// printf.
void AppendFixed(std::string& out, double value, int decimals) {
  // |value| = mantissa * 2^(biased - 1075) for a normal double; zero has mantissa 0.
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  const std::uint64_t fractionBits = bits & ((std::uint64_t{1} << 52) - 1);
  const bool zero = biased == 0 && fractionBits == 0;
  if (zero || (biased >= 962 && biased <= 1075)) {
    // |value| = mantissa / 2^shift exactly.
    const std::uint64_t mantissa = zero ? 0 : fractionBits | (std::uint64_t{1} << 52);
    const int shift = zero ? 0 : 1075 - biased;
    char buf[1 + MaxFixedBinaryBytes];
    char* at = buf;
    if (std::signbit(value)) *at++ = '-';
    out.append(buf, static_cast<std::size_t>(PutFixedBinary(at, mantissa, shift, decimals) - buf));
    return;
  }
  // Wide enough for the largest finite double in fixed notation.
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  (void)ec;
  out.append(buf, end);
}

}  // namespace vantrel::text
