/*
 * Tests the answer helpers, content type detection and the Recorder they are tested with. Recorder
 * stands in for a connection: it keeps the status, headers and body in memory, so each test makes
 * its calls and then reads back what was recorded. The table tests name the failing case through
 * SCOPED_TRACE.
 */
#include "platform/http/answers.hpp"

#include <gtest/gtest.h>

#include "platform/http/recorder.hpp"

namespace vantrel::http {
namespace {

TEST(AnswersTest, ErrorIsPlainTextWithoutALength) {
  Recorder w;
  // Both headers are set beforehand so that the test sees one removed and the other replaced.
  w.Headers().Set("Content-Length", "99");
  w.Headers().Set("Content-Type", "text/html");
  PlainError(w, 400, "missing agent id");
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(w.Body(), "missing agent id\n");
  EXPECT_FALSE(w.Headers().Get("Content-Length").has_value());
  // GetAll would show a second value if the type had been appended to text/html instead of
  // replacing it.
  EXPECT_EQ(w.Headers().GetAll("Content-Type"), std::vector<std::string_view>{"text/plain; charset=utf-8"});
  EXPECT_EQ(w.Headers().Get("X-Content-Type-Options").value_or(""), "nosniff");
}

TEST(AnswersTest, JSONIsTheValueAndALineFeed) {
  Recorder w;
  JSON(w, R"({"status":"ok"})");
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), "{\"status\":\"ok\"}\n");
  EXPECT_EQ(w.Headers().Get("Content-Type").value_or(""), "application/json");
}

TEST(AnswersTest, RedirectBodyDependsOnTheMethod) {
  const struct {
    std::string method, location, wantLocation, contentType, body;
  } cases[] = {
      {"GET", "/login", "/login", "text/html; charset=utf-8", "<a href=\"/login\">See Other</a>.\n\n"},
      {"HEAD", "/login", "/login", "text/html; charset=utf-8", ""},
      {"POST", "/", "/", "", ""},
      {"GET", "/agents/a&b'<c>\"", "/agents/a&b'<c>\"", "text/html; charset=utf-8",
       "<a href=\"/agents/a&amp;b&#39;&lt;c&gt;&#34;\">See Other</a>.\n\n"},
      // A decoded path segment must not break the header apart or carry raw non-ASCII.
      {"POST", "/agents/a\r\nSet-Cookie: x=1", "/agents/a%0D%0ASet-Cookie: x=1", "", ""},
      {"POST", "/agents/caf\xC3\xA9", "/agents/caf%C3%A9", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.location);
    const Request r = NewRequest(c.method, "/x");
    Recorder w;
    // No status is passed, so the default 303 applies and the link text is "See Other".
    Redirect(r, w, c.location);
    EXPECT_EQ(w.Code(), 303);
    EXPECT_EQ(w.Headers().Get("Location").value_or(""), c.wantLocation);
    // An empty contentType in the table stands for no header, since value_or turns a missing one
    // into "".
    EXPECT_EQ(w.Headers().Get("Content-Type").value_or(""), c.contentType);
    EXPECT_EQ(w.Body(), c.body);
  }
}

TEST(DetectContentTypeTest, SniffsDoctypeTextAndBinary) {
  // A UTF-8 sequence cut off at the end (E2 9C) still counts as text, while FF, the overlong C0
  // AF, the surrogate ED A0 80 and a NUL make the body binary. The NUL case passes its length, 8,
  // because the string would otherwise end at "nul".
  const struct {
    std::string body, want;
  } cases[] = {
      {"<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {" \r\n\t<!doctype HTML>", "text/html; charset=utf-8"},
      {"<html lang=en>", "text/html; charset=utf-8"},
      {"<div>not a document</div>", "text/plain; charset=utf-8"},
      {"404 page not found\n", "text/plain; charset=utf-8"},
      {"caf\xC3\xA9", "text/plain; charset=utf-8"},
      {"cut \xE2\x9C", "text/plain; charset=utf-8"},
      {"a\xFF"
       "b",
       "application/octet-stream"},
      {"\xC0\xAF", "application/octet-stream"},
      {"\xED\xA0\x80", "application/octet-stream"},
      {std::string("nul\0byte", 8), "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(DetectContentType(c.body), c.want);
  }
}

TEST(RecorderTest, AppliesTheServerDefaults) {
  Recorder w;
  EXPECT_EQ(w.Code(), 200);
  // This first Write settles both the status and the sniffed type; the "x" after it changes
  // neither.
  ASSERT_TRUE(w.Write("<!doctype html><p>"));
  ASSERT_TRUE(w.Write("x"));
  w.WriteHeader(500);  // too late: the first Write wrote 200
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), "<!doctype html><p>x");
  EXPECT_EQ(w.Headers().Get("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_EQ(w.Flushes(), 1u);

  Recorder empty;
  // A 204 answer has no body, so Write fails, keeps nothing and sets no type.
  empty.WriteHeader(204);
  EXPECT_FALSE(empty.Write("body"));
  EXPECT_EQ(empty.Body(), "");
  EXPECT_FALSE(empty.Headers().Get("Content-Type").has_value());
}

TEST(RecorderTest, FailAfterPlaysAClientThatWentAway) {
  Recorder w;
  // Of the 5 bytes allowed, "abc" uses 3, so "defg" leaves only "de" behind and reports failure.
  // After that, Write and Flush both fail.
  w.FailAfter(5);
  EXPECT_TRUE(w.Write("abc"));
  EXPECT_FALSE(w.Write("defg"));
  EXPECT_EQ(w.Body(), "abcde");
  EXPECT_FALSE(w.Write("h"));
  EXPECT_FALSE(w.Flush());
  EXPECT_EQ(w.Body(), "abcde");

  Recorder none;
  // Zero means failing from the first byte, not having no limit.
  none.FailAfter(0);
  EXPECT_FALSE(none.Write("x"));
  EXPECT_EQ(none.Body(), "");
}

}  // namespace
}  // namespace vantrel::http
