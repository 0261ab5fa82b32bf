/*
 * Compares the writer's output as exact text, so a misplaced comma, a changed escape or another
 * number form fails a test. String literals are tried on their own, then one nested document mixes
 * the value forms, then floats that JSON cannot hold are checked for both the text and the
 * reported failure.
 */
#include "platform/json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vantrel::json {
namespace {

TEST(AppendString, Escapes) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view value;
    const char* written;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"web-1", R"("web-1")"},
      {"say \"hi\" \\ /", R"("say \"hi\" \\ /")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f\x7f"sv, "\"\\u0001\\u001f\x7f\""},
      {"nul\0"sv, R"("nul\u0000")"},
      {"<b>&amp;", R"("\u003cb\u003e\u0026amp;")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // truncated sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"caf\u00e9 \U0001f642 \u00a0", "\"caf\u00e9 \U0001f642 \u00a0\""},
  };
  for (const Case& c : cases) {
    // The x already there shows that AppendString adds to the string and does not replace it.
    std::string out = "x";
    AppendString(out, c.value);
    EXPECT_EQ(out, std::string("x") + c.written);
  }
}

TEST(Writer, ObjectsAndArrays) {
  std::string out = "prefix:";
  Writer w(out);
  w.BeginArray();
  w.BeginObject();
  w.Key("ID");
  w.String("a<1>");
  w.Key("CPUUsage");
  w.Float(45.7);
  w.Key("RAMTotal");
  // This is 2^64 - 1, which no double holds exactly, so a detour through floating point would
  // change the digits.
  w.Uint(18446744073709551615u);
  w.Key("delta");
  w.Int(-3);
  w.Key("LastSeen");
  // The first argument is nanoseconds, 1797731745.12 seconds, and the second an offset of 3600
  // seconds, hence +01:00 and a fraction trimmed to .12.
  w.Time(timeutil::Time::FromUnix(1'797'731'745'120'000'000, 3600));
  w.Key("never");
  w.Time(timeutil::Time());
  w.Key("none");
  w.Null();
  w.Key("empty");
  w.BeginObject();
  w.EndObject();
  w.Key("list");
  w.BeginArray();
  w.Float(100);
  w.Float(1e21);
  w.Float(-0.0);
  w.Float(-1e-300 * 1e-300);  // underflows to -0
  w.Float(-1.5);
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.EndObject();
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  EXPECT_TRUE(w.Finish());
  EXPECT_EQ(out,
            "prefix:[{\"ID\":\"a\\u003c1\\u003e\",\"CPUUsage\":45.7,\"RAMTotal\":18446744073709551615,"
            "\"delta\":-3,\"LastSeen\":\"2026-12-20T02:55:45.12+01:00\",\"never\":\"0001-01-01T00:00:"
            "00Z\","
            "\"none\":null,\"empty\":{},\"list\":[100,1e+21,0,0,-1.5,[]]},{}]");
}

TEST(Writer, NonFiniteFloatFails) {
  struct Case {
    double value;
    const char* message;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    std::string out;
    Writer w(out);
    w.BeginObject();
    w.Key("cpu_usage");
    w.Float(c.value);
    w.Key("next");
    w.Float(std::nan(""));  // the first failure is the one reported
    w.EndObject();
    // Both bad floats become null and the comma between the members still stands, so a failure
    // does not disturb the structure.
    EXPECT_EQ(out, R"({"cpu_usage":null,"next":null})");
    const Status status = w.Finish();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace vantrel::json
