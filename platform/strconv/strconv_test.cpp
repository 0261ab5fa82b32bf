/*
 * Pins the exact text and decoded values the strconv functions must produce, mostly with tables
 * that pair an input with literal expected output. Two tests check a property instead: a printed
 * double must parse back to the same double, and a cut escape must join up with the escape of what
 * is left. The float tests go through the format helper, while the others call the functions
 * directly. The tests share no state, so they can run in any order or alone.
 */
#include "platform/strconv/strconv.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace vantrel::strconv {
namespace {

std::string format(double v, FloatStyle style) {
  std::string out = "x";  // AppendFloat must append, never replace
  AppendFloat(out, v, style);
  // Dropping the first character turns a lost prefix into a wrong result: if "100" replaced the
  // "x", this would return "00".
  return out.substr(1);
}

// The widest values of each type, with their signs.
TEST(AppendInt, Extremes) {
  std::string out = "x";  // appends, never replaces
  AppendInt(out, 0);
  // A char is an integral type, so it prints as its code, 32, and not as a space.
  AppendInt(out, ' ');
  AppendInt(out, -7);
  AppendInt(out, std::numeric_limits<std::int64_t>::min());
  AppendInt(out, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(out, "x032-7-922337203685477580818446744073709551615");
}

TEST(AppendFloat, BothStyles) {
  struct Case {
    double value;
    const char* ecmascript;
    const char* general;
  };
  // Rows sit in pairs on both sides of each switch between plain and exponent form. For General,
  // 999999 has decimal exponent 5 and stays plain, while 1e6 has 6 and becomes 1e+06; at the small
  // end 1e-4 stays plain and 1e-5 does not. For ECMAScript the pairs are 1e-6 with 1e-7, and the
  // 1.23e20 row with 1e21.
  const Case cases[] = {
      {0.0, "0", "0"},
      {-0.0, "-0", "-0"},
      {1, "1", "1"},
      {100, "100", "100"},
      {45.7, "45.7", "45.7"},
      {-1.5, "-1.5", "-1.5"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {1e-4, "0.0001", "0.0001"},
      {1e-5, "0.00001", "1e-05"},
      {1.5e-5, "0.000015", "1.5e-05"},
      {1e-6, "0.000001", "1e-06"},
      {1e-7, "1e-7", "1e-07"},
      {-1.25e-7, "-1.25e-7", "-1.25e-07"},
      {999999, "999999", "999999"},
      {123456, "123456", "123456"},
      {1e6, "1000000", "1e+06"},
      {1.5e6, "1500000", "1.5e+06"},
      {1234567, "1234567", "1.234567e+06"},
      {1.2345678901234568e20, "123456789012345680000", "1.2345678901234568e+20"},
      {1e21, "1e+21", "1e+21"},
      {1.5e21, "1.5e+21", "1.5e+21"},
      {1e100, "1e+100", "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308", "2.2250738585072014e-308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324", "5e-324"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format(c.value, FloatStyle::ECMAScript), c.ecmascript) << c.general;
    EXPECT_EQ(format(c.value, FloatStyle::General), c.general) << c.general;
  }
}

TEST(AppendFloat, GeneralNonFinite) {
  // NaN is tested for before any sign is written, so its text has none, unlike the infinities.
  EXPECT_EQ(format(std::nan(""), FloatStyle::General), "NaN");
  EXPECT_EQ(format(std::numeric_limits<double>::infinity(), FloatStyle::General), "+Inf");
  EXPECT_EQ(format(-std::numeric_limits<double>::infinity(), FloatStyle::General), "-Inf");
}

TEST(AppendFloat, ReadsBackExactly) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal is already rounded to
  // 9007199254740992 and that stored value is what must come back.
  const double values[] = {0.1, 2.0 / 3.0, 1e-300, 123456.789, 9007199254740993.0, 4.35e-6};
  for (double v : values) {
    for (FloatStyle style : {FloatStyle::ECMAScript, FloatStyle::General}) {
      EXPECT_EQ(std::strtod(format(v, style).c_str(), nullptr), v) << format(v, style);
    }
  }
}

TEST(Quoting, TextRule) {
  struct Case {
    std::string_view text;
    bool needsQuoting;
    std::string_view quoted;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"", true, R"("")"},
      {"abc", false, R"("abc")"},
      {"/api/agents?id=x", true, R"("/api/agents?id=x")"},
      {"127.0.0.1:5000", false, R"("127.0.0.1:5000")"},
      {"back\\slash", false, R"("back\\slash")"},
      {"a b", true, R"("a b")"},
      {"a=b", true, R"("a=b")"},
      {"say \"hi\"", true, R"("say \"hi\"")"},
      {"\a\b\f\n\r\t\v", true, R"("\a\b\f\n\r\t\v")"},
      {"\x01\x1f\x7f"sv, true, R"("\x01\x1f\x7f")"},
      {"nul\0"sv, true, R"("nul\x00")"},
      {"bad\xff", true, R"("bad\xff")"},
      {"\xe2\x82", true, R"("\xe2\x82")"},          // truncated sequence
      {"\xc0\xaf", true, R"("\xc0\xaf")"},          // overlong
      {"\xed\xa0\x80", true, R"("\xed\xa0\x80")"},  // surrogate
      {"a\u00a0b", true, R"("a\u00a0b")"},          // no-break space
      {"\u0085", true, R"("\u0085")"},              // C1 control
      {"zero\u200bwidth", true, R"("zero\u200bwidth")"},
      {"\U000e0001", true, R"("\U000e0001")"},
      {"\U0010ffff", true, R"("\U0010ffff")"},
      {"caf\u00e9", false, "\"caf\u00e9\""},
      {"\u65e5\u672c", false, "\"\u65e5\u672c\""},
      {"\U0001f642", false, "\"\U0001f642\""},
      {"\ufffd", false, "\"\ufffd\""},
  };
  for (const Case& c : cases) {
    // The two answers are independent: Quote adds its quotes even where NeedsQuoting is false, and
    // a backslash is doubled by the one without triggering the other.
    EXPECT_EQ(NeedsQuoting(c.text), c.needsQuoting) << c.quoted;
    EXPECT_EQ(Quote(c.text), c.quoted);
  }
}

// A fixed buffer holds a prefix of the escaped form that ends between two escapes; the text
// left over escapes to the rest.
TEST(Quoting, PutEscapedCutsBetweenEscapes) {
  const std::string_view whole = "a\tb\xe2\x80\x8b\xff\U0001f642\U000e0001z";
  const std::string quoted = Quote(whole);
  const std::string escaped = quoted.substr(1, quoted.size() - 2);
  for (std::size_t room = 0; room <= escaped.size(); ++room) {
    char buf[64];
    std::string_view rest = whole;
    const std::string written(buf, PutEscaped(buf, buf + room, rest));
    ASSERT_LE(written.size(), room);
    const std::string restQuoted = Quote(rest);
    EXPECT_EQ(written + restQuoted.substr(1, restQuoted.size() - 2), escaped) << room;
    // The last piece is a single byte, so one byte less room must leave z behind.
    EXPECT_EQ(rest.empty(), room == escaped.size()) << room;
  }
}

TEST(IsPrint, Boundaries) {
  struct Case {
    char32_t rune;
    bool print;
  };
  const Case cases[] = {
      {0x1F, false},     {0x20, true},      {0x7E, true},     {0x7F, false},   {0x9F, false},
      {0xA0, false},     {0xA1, true},      {0xAD, false},    {0x1680, false}, {0x2000, false},
      {0x200F, false},   {0x2010, true},    {0x2028, false},  {0x2029, false}, {0x202F, false},
      {0x2030, true},    {0x3000, false},   {0x3001, true},   {0xD800, false}, {0xDFFF, false},
      {0xE000, false},   {0xF8FF, false},   {0xF900, true},   {0xFDD0, false}, {0xFDEF, false},
      {0xFDF0, true},    {0xFEFF, false},   {0xFFFD, true},   {0xFFFE, false}, {0x1FFFF, false},
      {0x1F642, true},   {0xE0001, false},  {0xE007F, false}, {0xE0100, true}, {0xF0000, false},
      {0x10FFFF, false}, {0x110000, false},
  };
  // The cast is needed to print the code point, as C++20 deletes stream output of char32_t to a
  // char stream.
  for (const Case& c : cases)
    EXPECT_EQ(IsPrint(c.rune), c.print) << std::hex << static_cast<std::uint32_t>(c.rune);
}

TEST(DecodeRune, ValidAndInvalid) {
  struct Case {
    std::string_view text;
    char32_t value;
    std::size_t size;
    bool valid;
  };
  // The row for a genuine U+FFFD has the same value as the failures, so only size and valid tell
  // them apart. The overlong rows are the largest of their kind: c1 bf would spell U+007F, e0 9f
  // bf U+07FF and f0 8f bf bf U+FFFF. The bad continuation uses up one byte, so its 0x28 is left
  // to be read as a character of its own.
  const Case cases[] = {
      {"A", 'A', 1, true},
      {"\u00e9x", 0xE9, 2, true},
      {"\u20ac", 0x20AC, 3, true},
      {"\U0001f642", 0x1F642, 4, true},
      {"\U0010ffff", 0x10FFFF, 4, true},
      {"\xef\xbf\xbd", 0xFFFD, 3, true},
      {"\x80", 0xFFFD, 1, false},
      {"\xc1\xbf", 0xFFFD, 1, false},          // overlong two-byte
      {"\xe0\x9f\xbf", 0xFFFD, 1, false},      // overlong three-byte
      {"\xf0\x8f\xbf\xbf", 0xFFFD, 1, false},  // overlong four-byte
      {"\xed\xa0\x80", 0xFFFD, 1, false},      // surrogate
      {"\xf4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0xFFFD, 1, false},
      {"\xe2\x82", 0xFFFD, 1, false},      // truncated
      {"\xe2\x28\xa1", 0xFFFD, 1, false},  // bad continuation
  };
  for (const Case& c : cases) {
    const Rune r = DecodeRune(c.text);
    EXPECT_EQ(static_cast<std::uint32_t>(r.value), static_cast<std::uint32_t>(c.value))
        << testing::PrintToString(c.text);
    EXPECT_EQ(r.size, c.size) << testing::PrintToString(c.text);
    EXPECT_EQ(r.valid, c.valid) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace vantrel::strconv
