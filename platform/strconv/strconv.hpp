#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

namespace vantrel::strconv {

// AppendInt appends value in decimal: a "-" when negative, no leading zeros, no grouping.
// Inline, since output writers call it for nearly every number they write.
template <std::integral N>
void AppendInt(std::string& out, N value) {
  char digits[24];  // the 20 digits of 2^64 - 1, or a sign and 19
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// The hex digits by value, the one table of every hex form the programs write: lower case for
// bytes written as text (IDs, session tokens) and for the JSON and log escapes, upper case for
// percent-encoding (RFC 3986's normal form).
inline constexpr char LowerHexDigits[] = "0123456789abcdef";
inline constexpr char UpperHexDigits[] = "0123456789ABCDEF";

// Shortest decimal text that reads back as the same double, in two styles:
//  - ECMAScript (JSON): plain when the magnitude is 0 or in [1e-6, 1e21), else 1e-7 / 1e+21
//    (no leading zeros in the exponent); integral values have no decimal point.
//  - General (logs): exponent form when the decimal exponent is < -4 or >= 6, with at least
//    two exponent digits (1e-05, 1.5e+06); NaN, +Inf and -Inf as "NaN", "+Inf", "-Inf".
// Both keep the sign of zero ("-0"), so the text reads back as the same value.
// ECMAScript style must only be given finite values.
enum class FloatStyle { ECMAScript, General };
void AppendFloat(std::string& out, double value, FloatStyle style);
// PutFloat writes the same text at out, which has room for MaxFloatBytes, and returns its end:
// for a writer whose buffer is fixed, as it allocates nothing.
inline constexpr std::size_t MaxFloatBytes = 32;
char* PutFloat(char* out, double value, FloatStyle style);

// NeedsQuoting is the log rule for text values: empty, or holding a space, "=", a double quote,
// a control character, a byte that is not valid UTF-8, or a non-printing character.
bool NeedsQuoting(std::string_view text);

// AppendQuoted appends text in double quotes with backslash escapes: \a \b \f \n \r \t \v \\ \",
// other control bytes and invalid UTF-8 bytes as \xNN, non-printing characters as \uNNNN or
// \UNNNNNNNN; printable characters as they are.
void AppendQuoted(std::string& out, std::string_view text);
std::string Quote(std::string_view text);
// PutEscaped writes what AppendQuoted puts between the quotes into [out, end), as much of it as
// fits and never half an escape, and returns the end of what it wrote. What it wrote is removed
// from text, which is left empty when all of it fitted. It allocates nothing.
char* PutEscaped(char* out, char* end, std::string_view& text);

// IsPrint reports whether a code point is a printing character (letters, marks, numbers,
// punctuation, symbols and the ASCII space).
bool IsPrint(char32_t rune);

// DecodeRune reads one UTF-8 sequence at the start of text. It returns the code point and the
// number of bytes used; an invalid or truncated sequence (overlong forms and surrogates
// included) gives {U+FFFD, 1}. text must not be empty.
struct Rune {
  char32_t value;
  std::size_t size;
  bool valid;
};
Rune DecodeRune(std::string_view text);

}  // namespace vantrel::strconv
