#include "platform/strconv/strconv.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace vantrel::strconv {
namespace {

struct Range {
  char32_t first, last;
};

// Space separators other than U+0020, the line and paragraph separators and the format
// characters: valid code points that show nothing of their own, in ascending order.
constexpr std::array<Range, 19> invisible{{
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
}};

char* putHex(char* out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *out++ = LowerHexDigits[(value >> shift) & 0xF];
  return out;
}

// needsEscapeASCII is true for the ASCII bytes that AppendQuoted does not copy as they are.
bool needsEscapeASCII(unsigned char b) { return b < 0x20 || b == 0x7F || b == '"' || b == '\\'; }

}  // namespace

bool IsPrint(char32_t rune) {
  if (rune < 0x20) return false;
  if (rune < 0x7F) return true;
  if (rune < 0xA0) return false;  // DEL and the C1 controls
  if (rune > 0x10FFFF) return false;
  if ((rune & 0xFFFE) == 0xFFFE) return false;  // the noncharacters at the end of each plane
  if (rune >= 0xD800 && rune <= 0xDFFF) return false;
  if (rune >= 0xE000 && rune <= 0xF8FF) return false;
  if (rune >= 0xF0000) return false;  // supplementary private use
  if (rune >= 0xFDD0 && rune <= 0xFDEF) return false;
  for (const Range& r : invisible) {
    if (rune < r.first) return true;
    if (rune <= r.last) return false;
  }
  return true;
}

Rune DecodeRune(std::string_view text) {
  constexpr Rune bad{0xFFFD, 1, false};
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t size = 0;
  char32_t value = 0;
  // The allowed range of the second byte excludes overlong forms, surrogates and values
  // above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (b0 < 0xC2) {
    return bad;
  } else if (b0 < 0xE0) {
    size = 2;
    value = b0 & 0x1F;
  } else if (b0 < 0xF0) {
    size = 3;
    value = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 < 0xF5) {
    size = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return bad;
  }
  if (text.size() < size) return bad;
  for (std::size_t i = 1; i < size; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < low || b > high) return bad;
    low = 0x80;
    high = 0xBF;
    value = (value << 6) | (b & 0x3F);
  }
  return {value, size, true};
}

bool NeedsQuoting(std::string_view text) {
  if (text.empty()) return true;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7F) return true;
      ++i;
      continue;
    }
    const Rune r = DecodeRune(text.substr(i));
    if (!r.valid || !IsPrint(r.value)) return true;
    i += r.size;
  }
  return false;
}

char* PutEscaped(char* out, char* const end, std::string_view& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Bytes that are copied as they are go in a run.
    while (i < text.size() && out < end) {
      const auto b = static_cast<unsigned char>(text[i]);
      if (b >= 0x80 || needsEscapeASCII(b)) break;
      *out++ = text[i++];
    }
    if (i == text.size() || out == end) break;
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t size = 1;  // the bytes of text that this character takes
    char escape[10];       // its escape, the longest being \UNNNNNNNN
    char* e = escape;
    if (b < 0x80) {
      *e++ = '\\';
      switch (b) {
        case '\a':
          *e++ = 'a';
          break;
        case '\b':
          *e++ = 'b';
          break;
        case '\f':
          *e++ = 'f';
          break;
        case '\n':
          *e++ = 'n';
          break;
        case '\r':
          *e++ = 'r';
          break;
        case '\t':
          *e++ = 't';
          break;
        case '\v':
          *e++ = 'v';
          break;
        case '\\':
          *e++ = '\\';
          break;
        case '"':
          *e++ = '"';
          break;
        default:
          *e++ = 'x';
          e = putHex(e, b, 2);
      }
    } else {
      const Rune r = DecodeRune(text.substr(i));
      size = r.size;
      if (!r.valid) {
        *e++ = '\\';
        *e++ = 'x';
        e = putHex(e, b, 2);
      } else if (!IsPrint(r.value)) {
        *e++ = '\\';
        *e++ = r.value <= 0xFFFF ? 'u' : 'U';
        e = putHex(e, r.value, r.value <= 0xFFFF ? 4 : 8);
      }
    }
    const bool copied = e == escape;  // a printing character
    const auto n = copied ? size : static_cast<std::size_t>(e - escape);
    if (static_cast<std::size_t>(end - out) < n) break;
    out = copied ? std::copy_n(text.data() + i, size, out) : std::copy(escape, e, out);
    i += size;
  }
  text.remove_prefix(i);
  return out;
}

void AppendQuoted(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out.resize(start + 2 + 4 * text.size());  // a byte takes at most four: \xNN
  char* p = out.data() + start;
  *p++ = '"';
  p = PutEscaped(p, out.data() + out.size() - 1, text);
  *p++ = '"';
  out.resize(static_cast<std::size_t>(p - out.data()));
}

std::string Quote(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

}  // namespace vantrel::strconv
