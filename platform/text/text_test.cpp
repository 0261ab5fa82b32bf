/*
 * Checks the text helpers for case folding, trimming, comparison, HTML and percent escaping,
 * UTF-8, hex, log cuts and fixed-decimal numbers. Tables of inputs and expected texts drive the
 * tests, and where a rule works byte by byte a loop over all 256 values compares the helper with
 * the rule written out a second time. Append functions are given a string that already holds text,
 * so one that overwrote its output would fail. The number tests take printf as the reference and
 * feed both sides ties, powers of two and pseudo-random values from fixed starting states, so the
 * inputs are the same on every run.
 */
#include "platform/text/text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace vantrel::text {
namespace {

// Goes through gtest's printer, which quotes the text and escapes unprintable bytes, so a NUL, a
// CR or a trailing space can be seen in a failure message.
std::string bytes(std::string_view s) { return testing::PrintToString(std::string(s)); }

TEST(CaseTest, OnlyASCIILettersFold) {
  // Rows holding a NUL give their length, since a view built from a bare literal would end at the
  // first NUL and lose the byte under test.
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Bearer", "bearer", true},
      {"BEARER", "bearer", true},
      {"Content-Type", "content-TYPE", true},
      {"", "", true},
      {"Bearer", "Bearer ", false},
      {"a", "", false},
      {"@", "`", false},  // 0x40 and 0x60: a fold by "| 0x20" would take them as one
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: non-ASCII bytes compare as themselves
      {std::string_view("a\0", 2), std::string_view("A\0", 2), true},
      {std::string_view("a\0", 2), "a", false},
  };
  for (const auto& c : cases) {
    // Each pair runs in both orders, so a comparison that looked only at the length of its first
    // argument would fail on rows such as "a" against "".
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << bytes(c.a) << " vs " << bytes(c.b);
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << bytes(c.b) << " vs " << bytes(c.a);
  }

  // The prefix is the second argument. An empty one matches, and one longer than the text does
  // not, as "<html" against "<htm" shows.
  EXPECT_TRUE(HasPrefixFold("<!DOCTYPE html>", "<!doctype html"));
  EXPECT_TRUE(HasPrefixFold("HTTP://hub", "http://"));
  EXPECT_TRUE(HasPrefixFold("x", ""));
  EXPECT_FALSE(HasPrefixFold("<htm", "<html"));
  EXPECT_FALSE(HasPrefixFold("https://hub", "http://"));

  EXPECT_EQ(Lower("Multipart/Form-DATA; Boundary=X"), "multipart/form-data; boundary=x");
  EXPECT_EQ(Lower("\xC3\x89@[`{"), "\xC3\x89@[`{");
  EXPECT_EQ(Lower(""), "");
  // Covers the negative values a signed char takes for bytes from 128 up. Only 'A' (65) to 'Z'
  // (90) move, by 32: 65 becomes 97, which is 'a'.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const char want = b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : c;
    EXPECT_EQ(ToLower(c), want) << b;
  }
}

// Each trimmer drops exactly its own bytes at each end, and never one inside the text.
TEST(TrimTest, EachSetByteForByte) {
  // The trimmers share one signature, so plain function pointers let a single loop run them all.
  // The sets are views, whose length leaves out the literal's terminator; byte 0 is therefore in
  // none of them.
  const struct {
    const char* name;
    std::string_view (*trim)(std::string_view);
    std::string_view front, back;  // the bytes it drops at each end
  } rules[] = {
      {"TrimLeftSpaceTab", TrimLeftSpaceTab, " \t", ""},
      {"TrimSpaceTab", TrimSpaceTab, " \t", " \t"},
      {"TrimSpaceTabAndTrailingCR", TrimSpaceTabAndTrailingCR, " \t", " \t\r"},
      {"TrimASCIISpace", TrimASCIISpace, " \t\n\v\f\r", " \t\n\v\f\r"},
  };
  for (const auto& rule : rules) {
    for (int b = 0; b < 256; ++b) {
      const char c = static_cast<char>(b);
      const bool front = rule.front.find(c) != std::string_view::npos;
      const bool back = rule.back.find(c) != std::string_view::npos;
      // Two copies at each end show that a trimmer goes on past the first byte, and the one
      // between x and y that it stops at the text. For '\r' under TrimSpaceTabAndTrailingCR the
      // input "\r\rx\ry\r\r" must give "\r\rx\ry": the front stays, the back goes.
      const std::string in{c, c, 'x', c, 'y', c, c};
      const std::string want =
          (front ? "" : std::string{c, c}) + std::string{'x', c, 'y'} + (back ? "" : std::string{c, c});
      EXPECT_EQ(rule.trim(in), want) << rule.name << " byte " << b;
    }
  }

  // Mixed runs, which the loop above cannot build from a single byte. In "value \t\r \r"
  // TrimSpaceTab stops at once on the last CR, while the CR variant takes the whole tail; in " \r
  // value" both stop at the CR in front.
  const struct {
    std::string_view in, spaceTab, trailingCR, ascii;
  } cases[] = {
      {"", "", "", ""},
      {" \t \t", "", "", ""},
      {"\r\n", "\r\n", "\r\n", ""},
      {"\t value \r", "value \r", "value", "value"},
      {"value \t\r \r", "value \t\r \r", "value", "value"},
      {" \r value", "\r value", "\r value", "value"},
      {"\n a b \f", "\n a b \f", "\n a b \f", "a b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpaceTab(c.in), c.spaceTab) << bytes(c.in);
    EXPECT_EQ(TrimSpaceTabAndTrailingCR(c.in), c.trailingCR) << bytes(c.in);
    EXPECT_EQ(TrimASCIISpace(c.in), c.ascii) << bytes(c.in);
  }
}

// The login's credentials and the agent token are both compared with it.
TEST(ConstantTimeEqualTest, WholeTextsOnly) {
  // Covers a difference in the last byte, in length, in case and in a high byte. Equal empty texts
  // count as a match, so a caller for whom empty means "not set" has to test for that itself.
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"abc", "abc", true},
      {"", "", true},
      {"s3cr3t-T0ken", "s3cr3t-T0ken", true},
      {"abd", "abc", false},
      {"ab", "abc", false},
      {"abcd", "abc", false},
      {"", "abc", false},
      {"Admin", "admin", false},
      // A shorter text is not padded with zero bytes into a match.
      {std::string_view("ab\0", 3), "ab", false},
      {std::string_view("\0", 1), "", false},
      {"\xff", "\xfe", false},
  };
  for (const auto& c : cases) {
    // The swapped call makes the shorter text come first as well as second, so a loop bounded by
    // either argument's length is caught.
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << bytes(c.a) << " vs " << bytes(c.b);
    EXPECT_EQ(ConstantTimeEqual(c.b, c.a), c.equal) << bytes(c.b) << " vs " << bytes(c.a);
  }
}

TEST(HTMLTest, ReplacesExactlyFiveCharacters) {
  // Text that already holds an entity is escaped again: "&amp;" becomes "&amp;amp;". Bytes that
  // are not valid UTF-8 pass through unchanged, as do NUL and control bytes.
  const struct {
    std::string in, want;
  } cases[] = {
      {"&", "&amp;"},
      {"'", "&#39;"},
      {"<", "&lt;"},
      {">", "&gt;"},
      {"\"", "&#34;"},
      {"", ""},
      {"<b>\"x\" & 'y'</b>", "&lt;b&gt;&#34;x&#34; &amp; &#39;y&#39;&lt;/b&gt;"},
      {"&amp;", "&amp;amp;"},
      {"/agents/a%20b?x=1&y=2", "/agents/a%20b?x=1&amp;y=2"},
      {"Überwachung ñ ℹ️ ←", "Überwachung ñ ℹ️ ←"},
      {std::string("a\0b\r\n\x7f", 6), std::string("a\0b\r\n\x7f", 6)},
      {"\xff\xfe", "\xff\xfe"},
  };
  for (const auto& c : cases) {
    std::string appended = "x";  // appends, never replaces
    AppendHTMLEscaped(appended, c.in);
    EXPECT_EQ(appended, "x" + c.want) << bytes(c.in);
    // The predicate must say yes exactly when escaping changes the text, so a caller may skip the
    // escaping on a no without changing the result.
    EXPECT_EQ(NeedsHTMLEscape(c.in), c.in != c.want) << bytes(c.in);
  }

  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool special = std::string_view("&'<>\"").find(c) != std::string_view::npos;
    // An empty result from HTMLEntity means the byte stands for itself. That must agree with
    // NeedsHTMLEscape for each byte, NUL included.
    EXPECT_EQ(HTMLEntity(c).empty(), !special) << b;
    EXPECT_EQ(NeedsHTMLEscape(std::string(1, c)), special) << b;
  }
}

TEST(HTMLTest, PiecesAreRunsAndEntitiesAndStopWhenAsked) {
  std::vector<std::string> pieces;
  // Copies each piece into a string, so the later comparison does not depend on how long the view
  // stays valid.
  const auto collect = [&pieces](std::string_view p) {
    pieces.emplace_back(p);
    return true;
  };
  // Adjacent special characters yield no empty run between them: "a<<b&" gives five pieces, not
  // six.
  EXPECT_TRUE(EscapeHTMLPieces("a<<b&", collect));
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "&lt;", "&lt;", "b", "&amp;"}));
  pieces.clear();
  EXPECT_TRUE(EscapeHTMLPieces("plain", collect));
  EXPECT_EQ(pieces, (std::vector<std::string>{"plain"}));
  pieces.clear();
  // Empty input makes no call at all and still counts as finished, hence true.
  EXPECT_TRUE(EscapeHTMLPieces("", collect));
  EXPECT_TRUE(pieces.empty());

  int calls = 0;
  // The callback returns true for "a" and false for "&lt;", its second call. The count staying at
  // 2 shows that nothing is passed on after a refusal, and the false result tells the caller that
  // the output was cut short.
  EXPECT_FALSE(EscapeHTMLPieces("a<b<c", [&calls](std::string_view) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

// Each caller's rule as it stood in that caller before it moved here, byte by byte.
struct CallerRule {
  // Used only to label failures.
  const char* caller;
  // The set under test, holding the bytes that stay unencoded. Only its address is stored while
  // the global table is initialised; the set itself is read when the test runs.
  const ByteSet* bare;
  // States the same rule independently of ByteSet. A change to a shared set that alters what one
  // caller emits fails under that caller's name.
  std::function<bool(unsigned char)> keptBefore;
};

// Takes an unsigned char so that bytes from 0x80 up compare as large values and fall outside the
// ASCII ranges, instead of turning negative.
bool unreservedBefore(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The sets differ on purpose. '!' stays bare in a path segment but not in the canonical path, '/'
// the other way round, and the Location set keeps all printable ASCII including '%', so a target
// that is already encoded is not encoded twice.
const CallerRule callerRules[] = {
    {"agent report query", &UnreservedBytes, unreservedBefore},
    {"agent page path segment", &PathSegmentBytes,
     [](unsigned char c) {
       return unreservedBefore(c) ||
              std::string_view("!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
     }},
    {"router canonical path", &PathBytes,
     [](unsigned char c) {
       return unreservedBefore(c) ||
              std::string_view("$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
     }},
    {"redirect Location", &LocationBytes, [](unsigned char c) { return c >= 0x20 && c < 0x7f; }},
};

TEST(PercentTest, EachCallersSetByteForByte) {
  // Escapes are written with upper-case digits, unlike the output of AppendHex.
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const CallerRule& rule : callerRules) {
    for (int b = 0; b < 256; ++b) {
      const auto c = static_cast<unsigned char>(b);
      const std::string in(1, static_cast<char>(c));
      // The high half of the byte comes first: '#' is 0x23, so c >> 4 is 2, c & 0xf is 3, and the
      // result is "%23".
      const std::string want = rule.keptBefore(c) ? in : std::string{'%', hex[c >> 4], hex[c & 0xf]};
      EXPECT_EQ(PercentEncode(in, *rule.bare), want) << rule.caller << " byte " << b;
      EXPECT_EQ(NeedsPercentEncoding(in, *rule.bare), !rule.keptBefore(c)) << rule.caller << " byte " << b;
    }
  }
}

TEST(PercentTest, Texts) {
  // A '%' in the input is data for the first three sets, so "/a%2Fb" becomes "/a%252Fb", while the
  // Location set leaves "a%20b" alone. CR and LF are encoded there, which keeps the value on one
  // header line. Non-ASCII characters are encoded one byte at a time.
  const struct {
    const ByteSet* bare;
    std::string in, want;
  } cases[] = {
      {&UnreservedBytes, "", ""},
      {&UnreservedBytes, "web-1.prod_a~Z9", "web-1.prod_a~Z9"},
      {&UnreservedBytes, "web#1 +%", "web%231%20%2B%25"},
      {&UnreservedBytes, "a&b=c;d/?", "a%26b%3Dc%3Bd%2F%3F"},
      {&UnreservedBytes, "h\xc3\xa9\x7f", "h%C3%A9%7F"},
      {&PathSegmentBytes, "!$&'()*+,;=:@", "!$&'()*+,;=:@"},
      {&PathSegmentBytes, "x/y?z#w", "x%2Fy%3Fz%23w"},
      {&PathSegmentBytes, "50% edge", "50%25%20edge"},
      {&PathSegmentBytes, "\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {&PathSegmentBytes, std::string("\x00\x1F\x7F", 3), "%00%1F%7F"},
      {&PathSegmentBytes, "caf\xC3\xA9", "caf%C3%A9"},
      {&PathSegmentBytes, "..", ".."},
      {&PathBytes, "/agents/a b", "/agents/a%20b"},
      {&PathBytes, "/a/$&+,:;=@", "/a/$&+,:;=@"},
      {&PathBytes, "/x!'()*", "/x%21%27%28%29%2A"},
      {&PathBytes, "/a%2Fb", "/a%252Fb"},
      {&LocationBytes, "/agents/a%20b?x=\"<y>\"", "/agents/a%20b?x=\"<y>\""},
      {&LocationBytes, "/agents/x\r\nSet-Cookie: a=b", "/agents/x%0D%0ASet-Cookie: a=b"},
      {&LocationBytes, std::string("/\x00\x1f\x7f\xc3\xa9", 6), "/%00%1F%7F%C3%A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentEncode(c.in, *c.bare), c.want) << bytes(c.in);
    // As with the HTML predicate, a no must mean that encoding would return the same text.
    EXPECT_EQ(NeedsPercentEncoding(c.in, *c.bare), c.in != c.want) << bytes(c.in);
    std::string appended = "/agents/";
    AppendPercentEncoded(appended, c.in, *c.bare);
    EXPECT_EQ(appended, "/agents/" + c.want) << bytes(c.in);
  }
}

TEST(ByteSetTest, UnionDifferenceAndRange) {
  // The set operations are constant expressions, so the checks below run in the compiler and a
  // wrong result stops the build rather than failing at run time.
  constexpr ByteSet digits = ByteSet::Range('0', '9');
  constexpr ByteSet odd = digits - ByteSet("02468");
  static_assert(odd.Has('7') && !odd.Has('8') && !odd.Has('a'));
  static_assert((odd | ByteSet("a")).Has('a'));
  // Range includes both ends. '\xff' is negative where char is signed, so Has must treat its
  // argument as an unsigned byte for this to hold.
  static_assert(ByteSet::Range(0, 255).Has('\xff') && ByteSet::Range(0, 255).Has('\0'));
  static_assert(!ByteSet().Has('\0'));
}

// ValidUTF8 is the report decoder's test; ValidUTF8Prefix the content-type sniffer's, which
// sees the first buffer-full of a body that may end inside a character.
TEST(UTF8Test, WholeTextsAndPrefixes) {
  // The two verdicts differ only for text that ends inside a sequence which could still be
  // completed. "\xe2\x82" needs one more byte and passes as a prefix; "\xe0\x80" can no longer
  // become valid whatever follows, so it fails both. "\xc3" and "a" are separate literals because
  // "\xc3a" would be read as one hex escape.
  const struct {
    std::string_view text;
    bool valid, prefix;
  } cases[] = {
      {"", true, true},
      {"plain ASCII \t\r\n", true, true},
      {std::string_view("nul\0byte", 8), true, true},
      {"\u00e9\u20ac\U0001f642\U0010ffff", true, true},
      {"\xef\xbf\xbd", true, true},        // U+FFFD itself
      {"\x80", false, false},              // continuation without a lead
      {"\xc0\xaf", false, false},          // overlong "/"
      {"\xc1\xbf", false, false},          // overlong two-byte
      {"\xe0\x9f\xbf", false, false},      // overlong three-byte
      {"\xf0\x8f\xbf\xbf", false, false},  // overlong four-byte
      {"\xed\xa0\x80", false, false},      // surrogate U+D800
      {"\xed\x9f\xbf", true, true},        // U+D7FF, just below
      {"\xf4\x90\x80\x80", false, false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false, false},
      {"\xff", false, false},
      {"\xe2\x28\xa1", false, false},  // bad continuation
      {"a\xc3", false, true},          // cut after the lead byte
      {"a\xe2\x82", false, true},      // cut inside a three-byte sequence
      {"a\xf0\x9f\x99", false, true},  // cut inside a four-byte sequence
      {"\xf0\x9f", false, true},
      {"\xc3\xa9\xe2", false, true},
      {"\xc0", false, false},  // never a lead byte, cut or not
      {"\xf5", false, false},
      {"\xe0\x80", false, false},   // the start of an overlong form
      {"\xed\xa0", false, false},   // the start of a surrogate
      {"\xf4\x90", false, false},   // the start of a value above U+10FFFF
      {"\xe2\x82x", false, false},  // cut in the middle is not cut at the end
      {"\xc3"
       "a",
       false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.text), c.valid) << bytes(c.text);
    EXPECT_EQ(ValidUTF8Prefix(c.text), c.prefix) << bytes(c.text);
    // Sanitizing must always give valid text and must change it only if it was invalid, so valid
    // input comes back byte for byte.
    const std::string sanitized = SanitizeUTF8(c.text);
    EXPECT_TRUE(ValidUTF8(sanitized)) << bytes(c.text);
    EXPECT_EQ(sanitized == c.text, c.valid) << bytes(c.text);
  }
}

TEST(UTF8Test, SanitizeReplacesEachBadByte) {
  const std::string_view fffd = "\xEF\xBF\xBD";
  // One U+FFFD replaces each bad byte, not each bad sequence: the surrogate "\xED\xA0\x80" gives
  // three. After the broken "\xE2\x82", decoding resumes at x and the complete euro sign behind it
  // survives.
  const struct {
    std::string_view text;
    std::string want;
  } cases[] = {
      {"", ""},
      {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
      {"bad\xC3", "bad" + std::string(fffd)},
      {"\xC3"
       "a",
       std::string(fffd) + "a"},
      {"\xC0\xAF", std::string(fffd) + std::string(fffd)},
      {"\xED\xA0\x80", std::string(fffd) + std::string(fffd) + std::string(fffd)},
      {"\xE2\x82x\xE2\x82\xAC", std::string(fffd) + std::string(fffd) + "x\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeUTF8(c.text), c.want) << bytes(c.text);
    std::string out = "x";  // appends, never replaces
    AppendSanitizedUTF8(out, c.text);
    EXPECT_EQ(out, "x" + c.want) << bytes(c.text);
  }
}

TEST(HexTest, EveryByteRoundTripsAndOnlyTheWrittenFormReads) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string hex = "x";  // appends, never replaces
  AppendHex(hex, all);
  // Nine characters are the leading x plus the digits of bytes 0 to 3, so small values keep their
  // leading zero.
  EXPECT_EQ(hex.substr(0, 9), "x00010203");
  EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
  std::string back;
  // Asserts, since comparing the decoded bytes means nothing if decoding failed. The substr skips
  // the x.
  ASSERT_TRUE(DecodeHex(std::string_view(hex).substr(1), back));
  EXPECT_EQ(back, all);
  // back still holds 256 bytes here, so this also shows that DecodeHex replaces its output where
  // AppendHex appends.
  EXPECT_TRUE(DecodeHex("", back));
  EXPECT_EQ(back, "");
  // Odd lengths, upper-case digits, a "0x" prefix and surrounding spaces are refused: only what
  // AppendHex writes can be read back.
  for (const std::string_view bad : {"a", "abc", "FF", "0g", "0x", " 0", "00 "}) {
    EXPECT_FALSE(DecodeHex(bad, back)) << bad;
  }
}

TEST(LogCutTest, FirstBytesEvenInsideACharacter) {
  // 64 bytes is the limit: a text of exactly that length is kept whole, and the 65th byte is
  // dropped. The limit counts bytes, not characters, so the result may not be valid UTF-8.
  const std::string long64(64, 'a');
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"agent-1", "agent-1"},
      {long64, long64},
      {long64 + "b", long64},
      {std::string(63, 'a') + "\xC3\xBC", std::string(63, 'a') + "\xC3"},  // ü cut after its lead byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogCut(c.in), c.want) << bytes(c.in);
  }
}

// Drops the leading x again. If AppendFixed replaced its output, the first character of the number
// would be lost and the comparison would fail.
std::string fixed(double value, int decimals) {
  std::string out = "x";  // appends, never replaces
  AppendFixed(out, value, decimals);
  return out.substr(1);
}

std::string printfFixed(double value, int decimals) {
  // The largest double has 309 digits before the point; with sign, point, two decimals and
  // terminator that is 314 bytes, so nothing is cut. Any decimals value other than 1 is formatted
  // with two.
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, decimals == 1 ? "%.1f" : "%.2f", value);
  return std::string(buf, static_cast<std::size_t>(n));
}

TEST(AppendFixedTest, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Rounding goes by the stored double, not the literal. Near 1e15 doubles are 0.125 apart, so
  // 1e15 + 0.3 is stored with .25, an exact tie that goes to .2 with one decimal. A negative value
  // that rounds to zero keeps its sign.
  const struct {
    double value;
    const char *one, *two;
  } cases[] = {
      {0.0, "0.0", "0.00"},
      {-0.0, "-0.0", "-0.00"},
      {45.67, "45.7", "45.67"},
      {100, "100.0", "100.00"},
      {0.25, "0.2", "0.25"},  // an exact tie goes to even
      {0.75, "0.8", "0.75"},
      {0.125, "0.1", "0.12"},
      {0.375, "0.4", "0.38"},
      {0.05, "0.1", "0.05"},  // 0.05 is a little above its decimal
      {0.15, "0.1", "0.15"},  // 0.15 is a little below its decimal
      {-0.04, "-0.0", "-0.04"},
      {-1.25, "-1.2", "-1.25"},
      {99.95, "100.0", "99.95"},
      {1023.999, "1024.0", "1024.00"},
      {1e15 + 0.3, "1000000000000000.2", "1000000000000000.25"},
      {9007199254740993.0, "9007199254740992.0", "9007199254740992.00"},
      {1e20, "100000000000000000000.0", "100000000000000000000.00"},
      {5e-324, "0.0", "0.00"},
      {inf, "inf", "inf"},
      {-inf, "-inf", "-inf"},
      {nan, "nan", "nan"},
      {-nan, "-nan", "-nan"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fixed(c.value, 1), c.one) << c.value;
    EXPECT_EQ(fixed(c.value, 2), c.two) << c.value;
    EXPECT_EQ(printfFixed(c.value, 1), c.one) << c.value;  // the table is printf's
    EXPECT_EQ(printfFixed(c.value, 2), c.two) << c.value;
  }
}

// The detail page wrote its bar widths with snprintf("%.1f"); the integer path must agree with
// it everywhere, and at the edges of that path most of all.
TEST(AppendFixedTest, AgreesWithPrintf) {
  std::vector<double> values;
  for (int k = -2000; k <= 2000; ++k) {
    values.push_back(k / 20.0);   // every tie of one decimal, exact or not
    values.push_back(k / 200.0);  // every tie of two decimals
    // Reaches similar ties through a product and a sum, whose rounding can land on a neighbouring
    // double.
    values.push_back(k * 0.01 + 0.005);
  }
  for (int e = -70; e <= 70; ++e) {
    const double p = std::ldexp(1.0, e);
    // The spacing of doubles changes at a power of two, so its neighbours on both sides are tried
    // as well.
    for (const double v : {p, std::nextafter(p, 0.0), std::nextafter(p, 2 * p), 0.7 * p, 0.95 * p}) {
      values.push_back(v);
      values.push_back(-v);
    }
  }
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  for (int i = 0; i < 20000; ++i) {
    // Unsigned arithmetic wraps modulo 2^64, so overflow here is well defined.
    state = state * 6364136223846793005u + 1442695040888963407u;
    // Finite doubles of every exponent; and percentages, as the pages mostly see.
    const double any =
        std::bit_cast<double>((state & ~(std::uint64_t{0x7ff} << 52)) | (((state >> 20) % 2046 + 1) << 52));
    // Keeps the sign and fraction bits of state and sets the exponent field to 1 through 2046.
    // Leaving out 0 and 2047 excludes subnormals, infinities and NaNs.
    values.push_back(any);
    // The top 53 bits convert to double exactly; dividing by 2^53 gives a value from 0 to just
    // under 1, scaled here to a percentage.
    values.push_back(static_cast<double>(state >> 11) / static_cast<double>(std::uint64_t{1} << 53) * 100);
  }
  for (const double v : values) {
    // Stops at the first mismatch instead of reporting thousands, and hexfloat prints the exact
    // value needed to reproduce it.
    ASSERT_EQ(fixed(v, 1), printfFixed(v, 1)) << std::hexfloat << v;
    ASSERT_EQ(fixed(v, 2), printfFixed(v, 2)) << std::hexfloat << v;
  }
}

// A ratio whose value is an exact double reads as printf writes that double; mantissas up to
// 2^56 and shifts past 64 included, where the value times 100 no longer fits a shift of 64 bits.
TEST(AppendFixedTest, BinaryRatiosAgreeWithPrintf) {
  std::vector<std::uint64_t> mantissas = {0,
                                          1,
                                          2,
                                          3,
                                          5,
                                          1023,
                                          1024,
                                          1536,
                                          5 << 20,
                                          (std::uint64_t{1} << 53) - 1,
                                          ((std::uint64_t{1} << 53) - 1) * 8};
  std::uint64_t state = 0x2545f4914f6cdd1du;
  for (int i = 0; i < 2000; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    // The shift runs from 11 to 60, leaving at most 53 bits and at least room for 4, so both short
    // and full mantissas occur.
    mantissas.push_back(state >> (11 + i % 50));
    mantissas.push_back((state >> 11) * 8);  // up to 2^56, still an exact double
  }
  for (const std::uint64_t m : mantissas) {
    for (int shift = 0; shift <= 127; ++shift) {
      // Exact, because m has at most 53 significant bits and ldexp only moves the exponent. That
      // makes printf a fair reference: m = 5 with shift 2 is 1.25, giving "1.2" and "1.25".
      const double value = std::ldexp(static_cast<double>(m), -shift);
      for (const int decimals : {1, 2}) {
        char buf[MaxFixedBinaryBytes];
        // Writes no terminator that the test relies on; the returned pointer marks the end of the
        // text.
        char* end = PutFixedBinary(buf, m, shift, decimals);
        ASSERT_EQ(std::string(buf, end), printfFixed(value, decimals)) << m << " / 2^" << shift;
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::text
