#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Byte-level text rules that more than one layer needs, each with one home: ASCII letter case,
// trimming white space, comparing secrets, HTML and percent escaping, UTF-8 validity, hex, the
// cut of a value in a log line and fixed-point figures. Every function depends on its arguments
// alone (no locale, no state) and may run on any thread. The buffered output that pages and the
// metrics text share is writer.hpp's.
namespace vantrel::text {

// ---- ASCII letter case: only A-Z and a-z fold; every other byte, non-ASCII included, is
// itself. For protocol names (header names, media types, schemes), never for user text.

constexpr char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// EqualFold tells whether a and b are the same text up to ASCII letter case.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) {
      return false;
    }
  }
  return true;
}

// HasPrefixFold tells whether s starts with prefix up to ASCII letter case.
inline bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// Lower is s with A-Z turned into a-z.
std::string Lower(std::string_view s);

// ---- Trimming: each protocol has its own white space, so there is one function per set of
// bytes and each caller names the set its grammar allows. Bytes inside the text always stay.

// TrimLeftSpaceTab drops spaces (0x20) and horizontal tabs (0x09) at the start only: HTTP's
// optional white space before the next piece of a header value.
constexpr std::string_view TrimLeftSpaceTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// TrimSpaceTab drops spaces (0x20) and horizontal tabs (0x09) at both ends: HTTP's optional
// white space around a header value or a list element. CR, LF and every other byte stay.
constexpr std::string_view TrimSpaceTab(std::string_view s) {
  s = TrimLeftSpaceTab(s);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// TrimSpaceTabAndTrailingCR is TrimSpaceTab that also drops carriage returns (0x0D) at the end,
// among the spaces and tabs there: for a line split at its LF, whose CR stays behind. A CR at
// the start is not white space here and stays.
constexpr std::string_view TrimSpaceTabAndTrailingCR(std::string_view s) {
  s = TrimLeftSpaceTab(s);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// ASCIISpace is the white space of C's isspace in the "C" locale: space (0x20), and tab, line
// feed, vertical tab, form feed and carriage return (0x09-0x0D). The kernel's text files are
// split and trimmed by it.
inline constexpr std::string_view ASCIISpace = " \t\n\v\f\r";

// TrimASCIISpace drops the bytes of ASCIISpace at both ends.
constexpr std::string_view TrimASCIISpace(std::string_view s) {
  const std::size_t start = s.find_first_not_of(ASCIISpace);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(ASCIISpace) - start + 1);
}

// ---- Secrets.

// ConstantTimeEqual tells whether a and b hold the same bytes. It reads every byte of the
// longer text whatever the contents, folds the difference of the lengths in and never stops
// early, so the time taken tells nothing about where a guess went wrong.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// ---- HTML: the five-character rule for element text and attribute values alike.

// HTMLEntity is what a byte is written as in a page when it may not stand as it is:
// & ' < > " become &amp; &#39; &lt; &gt; &#34;. Every other byte gives "" and is written
// unchanged, non-ASCII and control bytes included.
constexpr std::string_view HTMLEntity(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '\'':
      return "&#39;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&#34;";
    default:
      return {};
  }
}

// NeedsHTMLEscape tells whether value holds a byte that HTMLEntity replaces. Nearly every value
// of a page holds none, so this scan is the page writer's fast path: plain compares, inline.
inline bool NeedsHTMLEscape(std::string_view value) {
  for (const char c : value) {
    if (c == '&' || c == '\'' || c == '<' || c == '>' || c == '"') {
      return true;
    }
  }
  return false;
}

// EscapeHTMLPieces hands value to emit (a callable taking std::string_view and returning bool)
// in order, as runs of bytes that stand as they are and the entity of each byte that does not,
// so a buffered writer escapes straight into its own buffer. A run is never empty. It stops at
// the first emit that returns false, and returns false then.
template <typename Emit>
bool EscapeHTMLPieces(std::string_view value, Emit&& emit) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const std::string_view entity = HTMLEntity(value[i]);
    if (entity.empty()) {
      continue;
    }
    if (i > start && !emit(value.substr(start, i - start))) {
      return false;
    }
    if (!emit(entity)) {
      return false;
    }
    start = i + 1;
  }
  return start == value.size() || emit(value.substr(start));
}

// AppendHTMLEscaped appends value to out with the replacements of HTMLEntity.
void AppendHTMLEscaped(std::string& out, std::string_view value);

// ---- Percent-encoding: one encoder; each caller names the bytes it leaves bare.

// ByteSet is a set of byte values, built at compile time.
class ByteSet {
 public:
  constexpr ByteSet() = default;
  // The bytes of chars.
  constexpr explicit ByteSet(std::string_view chars) {
    for (const char c : chars) {
      add(static_cast<unsigned char>(c));
    }
  }
  // Range is every byte from first to last, both included.
  static constexpr ByteSet Range(unsigned char first, unsigned char last) {
    ByteSet set;
    for (unsigned b = first; b <= last; ++b) {
      set.add(static_cast<unsigned char>(b));
    }
    return set;
  }

  constexpr bool Has(char c) const {
    const auto b = static_cast<unsigned char>(c);
    return ((words_[b >> 6] >> (b & 63)) & 1) != 0;
  }

  friend constexpr ByteSet operator|(ByteSet a, const ByteSet& b) {
    for (std::size_t i = 0; i < a.words_.size(); ++i) {
      a.words_[i] |= b.words_[i];
    }
    return a;
  }
  // a - b is the bytes of a that are not in b.
  friend constexpr ByteSet operator-(ByteSet a, const ByteSet& b) {
    for (std::size_t i = 0; i < a.words_.size(); ++i) {
      a.words_[i] &= ~b.words_[i];
    }
    return a;
  }

 private:
  constexpr void add(unsigned char b) { words_[b >> 6] |= std::uint64_t{1} << (b & 63); }

  std::array<std::uint64_t, 4> words_{};
};

// ALPHA and DIGIT of ASCII.
inline constexpr ByteSet AlphaNumBytes =
    ByteSet::Range('A', 'Z') | ByteSet::Range('a', 'z') | ByteSet::Range('0', '9');
// RFC 3986 unreserved: ALPHA DIGIT "-" "." "_" "~". For query values: with every other byte
// escaped, a form decoder gives back exactly the text, "+" included.
inline constexpr ByteSet UnreservedBytes = AlphaNumBytes | ByteSet("-._~");
// One path segment made from a name that may hold any byte: RFC 3986 pchar without escapes,
// that is unreserved, the sub-delims "!$&'()*+,;=", ":" and "@". "/", "?", "#", "%", space,
// controls and non-ASCII are escaped, so decoding once gives back the name exactly.
inline constexpr ByteSet PathSegmentBytes = UnreservedBytes | ByteSet("!$&'()*+,;=:@");
// A whole path in its canonical escaped form: unreserved, "/" and "$&+,:;=@"; a router can ask
// whether a request's path arrived in exactly this form.
inline constexpr ByteSet PathBytes = UnreservedBytes | ByteSet("$&+,/:;=@");
// A Location header value: printable ASCII (0x20-0x7E) stands, "%" included, since the value
// is an address already; control bytes (a CR or LF would split the header), DEL and non-ASCII
// are escaped.
inline constexpr ByteSet LocationBytes = ByteSet::Range(0x20, 0x7e);

// AppendPercentEncoded appends s to out with every byte outside bare written as "%" and two
// upper-case hex digits ("a b" -> "a%20b" when the space is not in bare).
void AppendPercentEncoded(std::string& out, std::string_view s, const ByteSet& bare);
std::string PercentEncode(std::string_view s, const ByteSet& bare);
// NeedsPercentEncoding tells whether PercentEncode(s, bare) would differ from s.
bool NeedsPercentEncoding(std::string_view s, const ByteSet& bare);

// ---- UTF-8.

// ValidUTF8 tells whether s is well-formed UTF-8: no overlong forms, no surrogates, nothing
// above U+10FFFF, no sequence cut short. The empty text is valid.
bool ValidUTF8(std::string_view s);
// ValidUTF8Prefix is ValidUTF8, except that a sequence cut off by the end of s is accepted when
// the bytes that are there start a valid one: for the first piece of a longer text, such as a
// streamed body sniffed from its first buffer-full.
bool ValidUTF8Prefix(std::string_view s);
// AppendSanitizedUTF8 appends s with every byte that does not start a valid sequence replaced by
// U+FFFD, so what it writes is valid UTF-8 and valid text comes out as it went in:
// "bad\xC3" -> "bad\xEF\xBF\xBD", an overlong or surrogate form gives one U+FFFD per byte.
void AppendSanitizedUTF8(std::string& out, std::string_view s);
std::string SanitizeUTF8(std::string_view s);

// ---- Hex: every byte as two lower-case digits, for bytes that must survive as text (IDs that
// are not valid UTF-8, session tokens). The digit tables are strconv's, which sits below.

// AppendHex appends every byte of s as two lower-case hex digits ("a\xff" -> "61ff").
void AppendHex(std::string& out, std::string_view s);
// DecodeHex reads what AppendHex writes back into bytes: an even number of lower-case hex
// digits. Anything else (an odd count, an upper-case or other character) gives false, and out
// holds no sure value then.
bool DecodeHex(std::string_view hex, std::string& out);

// ---- Values in log lines and error texts.

// LogCutBytes is how much of a value that a peer or a file chose (an agent ID, a header, a key)
// a log line or an error text shows: enough to tell which, never a flood.
inline constexpr std::size_t LogCutBytes = 64;

// LogCut is the first LogCutBytes bytes of s. It counts bytes, so it may cut inside a UTF-8
// sequence; the log's quoting shows the bytes of a cut sequence as \xNN.
constexpr std::string_view LogCut(std::string_view s) { return s.substr(0, LogCutBytes); }

// ---- Figures.

// AppendFixed appends value with exactly decimals (1 or 2) digits after the point, as printf's
// "%.1f" and "%.2f" write it: rounded from the exact binary value, ties to even, a "-" on every
// negative value including those that round to zero and -0 ("-0.0"), no digit grouping.
// Non-finite values come out as printf writes them ("inf", "-inf", "nan").
void AppendFixed(std::string& out, double value, int decimals);

// PutFixedBinary writes the exact value mantissa / 2^shift the way AppendFixed writes a double
// of that value, without a sign: decimals (1 or 2) digits after the point, rounded half to even,
// in integer arithmetic alone. It is AppendFixed's own path for the usual magnitudes, and the
// one for a figure that is such a ratio already (a byte count in KB, MB, ...). mantissa must be
// below 2^56, so that it times 100 fits in 63 bits; shift may be any count from 0 up. out has
// room for MaxFixedBinaryBytes; it returns the end of what it wrote and allocates nothing, so a
// caller adds its own sign or unit and appends once. Inline, as a dashboard row formats four
// byte counts with it.
inline constexpr std::size_t MaxFixedBinaryBytes = 20;  // 17 digits below 2^56, the point, two
inline char* PutFixedBinary(char* out, std::uint64_t mantissa, int shift, int decimals) {
  const std::uint64_t scale = decimals == 1 ? 10 : 100;
  // The value times scale is scaled / 2^shift, with scaled below 2^63.
  const std::uint64_t scaled = mantissa * scale;
  std::uint64_t units = 0;
  if (shift == 0) {
    units = scaled;
  } else if (shift < 64) {
    units = scaled >> shift;
    const std::uint64_t rest = scaled & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t half = std::uint64_t{1} << (shift - 1);
    if (rest > half || (rest == half && (units & 1) != 0)) ++units;
  }
  // From 64 up the value times scale is below 2^63 / 2^64, under one half: it rounds to 0.
  out = std::to_chars(out, out + MaxFixedBinaryBytes, units / scale).ptr;
  *out++ = '.';
  const auto fraction = static_cast<char>(units % scale);
  if (decimals == 2) *out++ = static_cast<char>('0' + fraction / 10);
  *out++ = static_cast<char>('0' + fraction % 10);
  return out;
}

}  // namespace vantrel::text
