#include "platform/strconv/strconv.hpp"

#include <array>
#include <cstdint>

namespace vantrel::strconv {
namespace {

struct Range {
  char32_t first, last;
};

// Space separators other than U+0020, the line and paragraph separators and the format
// characters: valid code points that show nothing of their own, in ascending order.
constexpr std::array<Range, 19> kInvisible{{
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x3000, 0x3000},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
}};

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xF]);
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
  for (const Range& r : kInvisible) {
    if (rune < r.first) return true;
    if (rune <= r.last) return false;
  }
  return true;
}

Rune DecodeRune(std::string_view text) {
  constexpr Rune kBad{0xFFFD, 1, false};
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t size = 0;
  char32_t value = 0;
  // The allowed range of the second byte excludes overlong forms, surrogates and values
  // above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (b0 < 0xC2) {
    return kBad;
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
    return kBad;
  }
  if (text.size() < size) return kBad;
  for (std::size_t i = 1; i < size; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < low || b > high) return kBad;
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

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (!needsEscapeASCII(b)) {
        ++i;
        continue;
      }
      out.append(text.substr(run, i - run));
      out.push_back('\\');
      switch (b) {
        case '\a':
          out.push_back('a');
          break;
        case '\b':
          out.push_back('b');
          break;
        case '\f':
          out.push_back('f');
          break;
        case '\n':
          out.push_back('n');
          break;
        case '\r':
          out.push_back('r');
          break;
        case '\t':
          out.push_back('t');
          break;
        case '\v':
          out.push_back('v');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '"':
          out.push_back('"');
          break;
        default:
          out.push_back('x');
          appendHex(out, b, 2);
      }
      run = ++i;
      continue;
    }
    const Rune r = DecodeRune(text.substr(i));
    if (r.valid && IsPrint(r.value)) {
      i += r.size;
      continue;
    }
    out.append(text.substr(run, i - run));
    out.push_back('\\');
    if (!r.valid) {
      out.push_back('x');
      appendHex(out, b, 2);
    } else if (r.value <= 0xFFFF) {
      out.push_back('u');
      appendHex(out, r.value, 4);
    } else {
      out.push_back('U');
      appendHex(out, r.value, 8);
    }
    i += r.size;
    run = i;
  }
  out.append(text.substr(run));
  out.push_back('"');
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text);
  return out;
}

}  // namespace vantrel::strconv
