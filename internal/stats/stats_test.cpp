/*
 * Checks the JSON form of a Stats report in both directions: Decode must turn a body into the
 * expected fields or an error, and Encode must write one exact compact text or fail. The decoding
 * tests are mostly tables of bodies run in a loop, with accepted results compared field by field
 * through expectSame and refusals recognised by their message. A last test chains Encode into
 * Decode, so a value has to survive its own text. The cases share no state and need no order.
 */
#include "internal/stats/stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace vantrel::stats {
namespace {

// One body that Decode must accept, with the whole Stats it must give; fields the body leaves out
// are expected at their defaults.
struct Accepted {
  std::string body;
  Stats want;
};

Stats withCPU(double cpu) {
  Stats s;
  s.CPUUsage = cpu;
  return s;
}
Stats withHost(std::string host) {
  Stats s;
  s.Hostname = std::move(host);
  return s;
}

// Uses EXPECT rather than ASSERT throughout, so one run reports every differing field. CPUUsage is
// compared exactly, which holds a decoded number to the very same double, not a near one.
void expectSame(const Stats& got, const Stats& want) {
  EXPECT_EQ(got.CPUUsage, want.CPUUsage);
  EXPECT_EQ(got.RAMUsage, want.RAMUsage);
  EXPECT_EQ(got.RAMTotal, want.RAMTotal);
  EXPECT_EQ(got.DiskUsage, want.DiskUsage);
  EXPECT_EQ(got.DiskTotal, want.DiskTotal);
  EXPECT_EQ(got.Timestamp.IsZero(), want.Timestamp.IsZero());
  EXPECT_EQ(got.Timestamp.UnixNanos(), want.Timestamp.UnixNanos());
  // The offset is compared apart from the instant: 11:00:00.5+01:00 and 10:00:00.5Z are the same
  // nanosecond count, and only this line tells them apart.
  EXPECT_EQ(got.Timestamp.OffsetSeconds(), want.Timestamp.OffsetSeconds());
  EXPECT_EQ(got.Hostname, want.Hostname);
}

TEST(DecodeTest, AcceptsReports) {
  constexpr std::uint64_t maxU64 = std::numeric_limits<std::uint64_t>::max();
  Stats full;
  full.CPUUsage = 12.5;
  full.RAMUsage = 1;
  full.RAMTotal = 2;
  full.DiskUsage = 3;
  full.DiskTotal = 4;
  // The argument is one count of nanoseconds, with the digit mark set between the seconds and the
  // fraction: 1797760800 s is 2026-12-20 10:00 UTC, so with 3600 s of offset it reads
  // 11:00:00.5+01:00.
  full.Timestamp = timeutil::Time::FromUnix(1797760800'500000000, 3600);
  full.Hostname = "web-1";
  Stats counts;
  // The largest 64-bit value has no exact double, so this case fails if counts are ever parsed by
  // way of floating point.
  counts.RAMUsage = maxU64;
  counts.RAMTotal = 0;
  counts.DiskUsage = 7;
  counts.DiskTotal = maxU64;
  Stats folded;
  folded.CPUUsage = 1;
  folded.RAMUsage = 2;
  folded.DiskTotal = 3;
  folded.DiskUsage = 4;
  folded.Hostname = "h";

  // Besides plain reports, the table fixes the lenient rules: null leaves a field as it was, a
  // repeated key takes its last non-null value whatever its case, unknown keys are skipped with
  // their values, and text after the first complete value is ignored. A number too small for a
  // double, 1e-400, becomes 0, while 1e400 is refused in RejectsReports.
  const Accepted cases[] = {
      {"{}", {}},
      {"null", {}},
      {" \t\r\n null \n", {}},
      {R"({"cpu_usage":12.5,"ram_usage":1,"ram_total":2,"disk_usage":3,"disk_total":4,)"
       R"("timestamp":"2026-12-20T11:00:00.5+01:00","hostname":"web-1"})",
       full},
      {R"( { "hostname" : "web-1" , "disk_total":4, "disk_usage":3, "ram_total":2, "ram_usage":1,)"
       R"( "timestamp":"2026-12-20T10:00:00.500Z", "cpu_usage":1.25e1 } )",
       [&] {
         // Same instant as full but written with Z, so only the offset changes, from 3600 to 0.
         Stats s = full;
         s.Timestamp = timeutil::Time::FromUnix(1797760800'500000000, 0);
         return s;
       }()},
      {R"({"ram_usage":18446744073709551615,"ram_total":0,"disk_usage":7,"disk_total":18446744073709551615})",
       counts},
      {R"({"cpu_usage":100})", withCPU(100)},
      {R"({"cpu_usage":-0.5})", withCPU(-0.5)},
      {R"({"cpu_usage":1E2})", withCPU(100)},
      {R"({"cpu_usage":1e-400})", withCPU(0)},
      {R"({"cpu_usage":0.1})", withCPU(0.1)},
      // Keys fold by Unicode simple case folding: long s (U+017F) and Kelvin sign (U+212A).
      {"{\"CPU_Usage\":1,\"RAM_U\xC5\xBF"
       "AGE\":2,\"disk_total\":3,\"di\\u017F\\u212A_usage\":4,"
       "\"HOSTNAME\":\"h\"}",
       folded},
      {"{\"dis\xE2\x84\xAA_total\":9}",
       [] {
         Stats s;
         s.DiskTotal = 9;
         return s;
       }()},
      {R"({"cpu_usage":1,"CPU_USAGE":2})", withCPU(2)},
      {R"({"CPU_USAGE":2,"cpu_usage":1})", withCPU(1)},
      {R"({"hostname":"a","hostname":"b"})", withHost("b")},
      {R"({"hostname":"a","hostname":null})", withHost("a")},
      {R"({"timestamp":null,"cpu_usage":null,"ram_total":null})", {}},
      // A valid time beyond what a Time holds is only validated, not kept.
      {R"({"timestamp":"9999-12-31T23:59:59Z"})", {}},
      {R"({"cpu_usagee":"x","cpu":true,"":1.5,"x":{"cpu_usage":"no","y":[1,-1,{"z":[]}]},)"
       R"("hostname":"h2"})",
       withHost("h2")},
      {R"({"hostname":"a<b&c"} trailing garbage)", withHost("a<b&c")},
      {R"({"hostname":"a"}{"hostname":"b"})", withHost("a")},
      {R"({"hostname":"\u00e9\n"})", withHost("\xC3\xA9\n")},
      // Invalid UTF-8 inside a string: every bad byte becomes U+FFFD.
      {"{\"hostname\":\"a\xFF"
       "b\xC3\"}",
       withHost("a\xEF\xBF\xBD"
                "b\xEF\xBF\xBD")},
      {"{\"hostname\":\"\xED\xA0\x80\"}", withHost("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")},
      // A lone surrogate escape reads as U+FFFD; pairs and escaped backslashes are left alone.
      {R"({"hostname":"\ud800"})", withHost("\xEF\xBF\xBD")},
      {R"({"hostname":"\udc00x"})", withHost("\xEF\xBF\xBDx")},
      {R"({"hostname":"\uDBFF\u0041"})", withHost("\xEF\xBF\xBD"
                                                  "A")},
      {R"({"hostname":"\ud83d\ude00"})", withHost("\xF0\x9F\x98\x80")},
      {R"({"hostname":"\ud800\ud800\udc00\udc00"})", withHost("\xEF\xBF\xBD\xF0\x90\x80\x80\xEF\xBF\xBD")},
      {R"({"hostname":"\\ud800"})", withHost("\\ud800")},
      {R"({"hostname":"\\\ud800\\"})", withHost("\\\xEF\xBF\xBD\\")},
      {R"({"host\udc00name":"x","hostname":"\"\ud800"})", withHost("\"\xEF\xBF\xBD")},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.body);
    Result<Stats> got = Decode(c.body);
    // ASSERT leaves the test at the first refused body, so the dereference below never meets an
    // error; error() is evaluated only when the check fails.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    expectSame(*got, c.want);
  }
}

TEST(DecodeTest, RejectsReports) {
  // The count fields take only plain unsigned digits: -0, 1.0 and 1e9 are refused although their
  // values are whole, and 18446744073709551616 is one past the 64-bit maximum.
  const std::string cases[] = {
      "",
      " \n\t ",
      "[]",
      R"([{"cpu_usage":1}])",
      R"("report")",
      "1",
      "true",
      "garbage",
      "{",
      R"({"cpu_usage":1)",
      R"({"cpu_usage":1,})",
      R"({"cpu_usage" 1})",
      R"({'cpu_usage':1})",
      "{\"hostname\":\"a\x01\"}",
      R"({"ram_total":1.5})",
      R"({"ram_total":-1})",
      R"({"ram_total":-0})",
      R"({"ram_total":1e9})",
      R"({"ram_total":1.0})",
      R"({"ram_total":"1"})",
      R"({"ram_total":18446744073709551616})",
      R"({"disk_usage":true})",
      R"({"disk_total":[]})",
      R"({"ram_usage":{}})",
      R"({"cpu_usage":"12.5"})",
      R"({"cpu_usage":1e400})",
      R"({"cpu_usage":-1e400})",
      R"({"cpu_usage":false})",
      R"({"timestamp":"yesterday"})",
      R"({"timestamp":"2026-12-20"})",
      R"({"timestamp":1797760800})",
      R"({"timestamp":{}})",
      R"({"hostname":5})",
      R"({"hostname":["a"]})",
      R"({"HostName":false})",
      R"({"hostname":"\ud800)",
      R"({"hostname":"\ud80"})",
      R"({"hostname":"\ud800\u12"})",
      // One bad field spoils a report whose other fields are fine.
      R"({"hostname":"ok","cpu_usage":1,"ram_total":-1,"disk_total":2})",
  };
  for (const std::string& body : cases) {
    SCOPED_TRACE(body);
    Result<Stats> got = Decode(body);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().starts_with("json: ")) << got.error().Message();
  }
}

// Pins exact wording. The field is named in its lower-case form even when the body wrote
// RAM_TOTAL, and a string given for a count is named by its kind, while a bad number is quoted.
TEST(DecodeTest, MessagesNameTheFault) {
  const struct {
    std::string body;
    std::string message;
  } cases[] = {
      {R"({"ram_total":1.5})", R"(json: cannot decode "1.5" into ram_total (unsigned integer))"},
      {R"({"RAM_TOTAL":"1"})", "json: cannot decode string into ram_total (unsigned integer)"},
      {R"({"cpu_usage":1e400})", R"(json: cannot decode "1e400" into cpu_usage (number))"},
      {"[1]", "json: cannot decode array into report (object)"},
      {R"({"timestamp":"soon"})", R"(json: cannot parse "soon" as timestamp (RFC 3339 time))"},
      {"", "json: empty body"},
      {R"({"a":1)", "json: unexpected end of input at offset 6"},
  };
  for (const auto& c : cases) {
    Result<Stats> got = Decode(c.body);
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error().Message(), c.message);
  }
  // Offsets count bytes from 0: the brace, the 11-byte key, the colon, the 1 and the space fill 0
  // to 14, so the unexpected quote is at 15.
  Result<Stats> syntax = Decode(R"({"cpu_usage":1 "x"})");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_TRUE(syntax.error().Message().starts_with("json: syntax error at offset 15"))
      << syntax.error().Message();
}

// A deeply nested value under an unknown key is skipped, not refused; the depth is bounded.
TEST(DecodeTest, NestingIsBounded) {
  const auto nested = [](int depth) {
    // nested(2) gives {"extra":[[]],"hostname":"deep"}. The host name comes after the brackets, so
    // reading it proves that the skip ended in the right place.
    return R"({"extra":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"hostname":"deep"})";
  };
  Result<Stats> deep = Decode(nested(120));
  ASSERT_TRUE(deep.has_value()) << deep.error().Message();
  EXPECT_EQ(deep->Hostname, "deep");
  // The limit lies somewhere between 120 and 200 levels and is not pinned closer. At 100000 levels
  // the result must still be an ordinary error, so the descent has to stop at the limit and not
  // follow the input down.
  for (const int depth : {200, 100000}) {
    Result<Stats> tooDeep = Decode(nested(depth));
    ASSERT_FALSE(tooDeep.has_value()) << depth;
    EXPECT_TRUE(tooDeep.error().Message().ends_with("(too deep)")) << tooDeep.error().Message();
  }
}

TEST(EncodeTest, WritesTheCompactForm) {
  Stats s;
  s.CPUUsage = 12.5;
  s.RAMUsage = 1073741824;
  s.RAMTotal = 4294967296;
  s.DiskUsage = 0;
  s.DiskTotal = std::numeric_limits<std::uint64_t>::max();
  // The offset is -5:30, so 10:00 UTC is written as 04:30, and the fraction .123450000 loses its
  // trailing zeros.
  s.Timestamp = timeutil::Time::FromUnix(1797760800'123450000, -(5 * 3600 + 30 * 60));
  s.Hostname = "web-1";
  Result<std::string> got = Encode(s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, R"({"cpu_usage":12.5,"ram_usage":1073741824,"ram_total":4294967296,"disk_usage":0,)"
                  R"("disk_total":18446744073709551615,"timestamp":"2026-12-20T04:30:00.12345-05:30",)"
                  R"("hostname":"web-1"})");

  // Zero fields are written out, not omitted, and the zero Time has a text of its own in year 1.
  EXPECT_EQ(*Encode(Stats{}), R"({"cpu_usage":0,"ram_usage":0,"ram_total":0,"disk_usage":0,"disk_total":0,)"
                              R"("timestamp":"0001-01-01T00:00:00Z","hostname":""})");
}

TEST(EncodeTest, ValueForms) {
  const struct {
    double cpu;
    std::string host;
    std::string cpuText;
    std::string hostText;
  } cases[] = {
      {100, "a", "100", R"("a")"},
      {0.1, "<b>&", "0.1", R"("\u003cb\u003e\u0026")"},
      {33.333333333333336, "q\"\\/", "33.333333333333336", R"("q\"\\/")"},
      {1e-7, "\b\f\n\r\t\x01\x1f", "1e-7", R"("\b\f\n\r\t\u0001\u001f")"},
      {1e21, "\xE2\x80\xA8\xE2\x80\xA9", "1e+21", R"("\u2028\u2029")"},
      {1e-6, "bad\xFFutf8", "0.000001", R"("bad\ufffdutf8")"},
      {50, "\xC3\xA9", "50", "\"\xC3\xA9\""},
  };
  // The numbers mark where the notation switches: 1e-6 is still written in decimals, while 1e-7
  // and 1e21 take an exponent. In host names the characters <, > and &, control characters and
  // U+2028/U+2029 are escaped, but a slash and other valid UTF-8 such as é stay as they are.
  for (const auto& c : cases) {
    Stats s;
    s.CPUUsage = c.cpu;
    s.Hostname = c.host;
    Result<std::string> got = Encode(s);
    ASSERT_TRUE(got.has_value());
    // Relies on cpu_usage being written first and hostname last. The comma after the number stops
    // a longer one from matching, as 1000 would for 100.
    EXPECT_TRUE(got->starts_with(R"({"cpu_usage":)" + c.cpuText + ",")) << *got;
    EXPECT_TRUE(got->ends_with(R"("hostname":)" + c.hostText + "}")) << *got;
  }
}

// JSON has no number for NaN or the infinities, so Encode must return an error instead of text
// that no parser could read.
TEST(EncodeTest, FailsForNonFiniteCPU) {
  for (const double cpu :
       {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    Stats s;
    s.CPUUsage = cpu;
    EXPECT_FALSE(Encode(s).has_value()) << cpu;
  }
}

// The values are picked to be lost easily: 0.30000000000000004 is the double next to 0.3 and needs
// all 17 digits, the time carries a single nanosecond, and the host name holds characters that are
// escaped on the way out and must come back raw.
TEST(CodecTest, EncodedReportDecodesToItself) {
  Stats s;
  s.CPUUsage = 0.30000000000000004;
  s.RAMUsage = 5;
  s.RAMTotal = 6;
  s.DiskUsage = 7;
  s.DiskTotal = 8;
  s.Timestamp = timeutil::Time::FromUnix(1797760800'000000001, 19800);
  s.Hostname = "h\"<\xE2\x80\xA8";
  Result<std::string> text = Encode(s);
  ASSERT_TRUE(text.has_value());
  Result<Stats> back = Decode(*text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  expectSame(*back, s);
}

}  // namespace
}  // namespace vantrel::stats
