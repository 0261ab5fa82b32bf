/*
 * Checks the bearer-token gate by wrapping a counting handler in it and sending one request per
 * case. The count tells whether the request got through, and the recorder holds the answer, so a
 * refusal must show both a 401 and an untouched handler.
 */
#include "internal/auth/auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/recorder.hpp"
#include "platform/log/log_capture_test.hpp"

namespace vantrel::auth {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Mixes upper and lower case so that a change of case in a single letter can be tested.
constexpr std::string_view token = "s3cr3t-T0ken";

struct Outcome {
  http::Recorder w;
  int handled = 0;
};

Outcome report(std::vector<http::Request::Header> headers, std::string target = "/api/report?id=web-1") {
  Outcome out;
  // The inner handler captures out by reference, which holds because gated runs only inside this
  // function, before out is returned.
  const http::Handler gated =
      RequireAgentToken(std::string(token))([&out](http::Request&, http::ResponseWriter& w) {
        ++out.handled;
        w.WriteHeader(200);
      });
  http::Request r = http::NewRequest("POST", std::move(target), std::move(headers), "{}", "10.0.0.7:5120");
  gated(r, out.w);
  return out;
}

// The scheme may vary in case and be followed by several spaces, but the token must match to the
// last byte; a trailing " x" belongs to the credential and fails.
TEST(RequireAgentTokenTest, LetsThroughOnlyTheExactBearerToken) {
  const struct {
    std::vector<http::Request::Header> headers;
    bool passes;
  } cases[] = {
      {{{"Authorization", "Bearer s3cr3t-T0ken"}}, true},
      {{{"authorization", "bearer s3cr3t-T0ken"}}, true},
      {{{"Authorization", "BEARER   s3cr3t-T0ken"}}, true},
      {{}, false},
      {{{"Authorization", ""}}, false},
      {{{"Authorization", "Bearer"}}, false},
      {{{"Authorization", "Bearer "}}, false},
      {{{"Authorization", "s3cr3t-T0ken"}}, false},
      {{{"Authorization", "Basic s3cr3t-T0ken"}}, false},
      {{{"Authorization", "Bearer s3cr3t-t0ken"}}, false},   // the token itself is case-sensitive
      {{{"Authorization", "Bearer s3cr3t-T0ke"}}, false},    // a prefix
      {{{"Authorization", "Bearer s3cr3t-T0kenX"}}, false},  // longer
      {{{"Authorization", "Bearer s3cr3t-T0ken x"}}, false},
      {{{"X-Token", "s3cr3t-T0ken"}}, false},
  };
  for (const auto& c : cases) {
    const Outcome got = report(c.headers);
    const std::string label =
        c.headers.empty() ? "no header" : c.headers[0].first + ": " + c.headers[0].second;
    EXPECT_EQ(got.handled, c.passes ? 1 : 0) << label;
    EXPECT_EQ(got.w.Code(), c.passes ? 200 : 401) << label;
  }
}

TEST(RequireAgentTokenTest, RefusalIsThePlainTextFormAndAWarnLine) {
  testing::LogCapture logs;
  // The query's %20 is decoded before logging, so the ID contains a space and the log line puts it
  // in quotes.
  const Outcome got = report({{"Authorization", "Bearer wrong"}}, "/api/report?id=web%201");
  EXPECT_EQ(got.handled, 0);
  EXPECT_EQ(got.w.Code(), 401);
  EXPECT_EQ(got.w.Headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(got.w.Headers().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(got.w.Headers().Get("WWW-Authenticate"), "Bearer");
  EXPECT_EQ(got.w.Body(), "unauthorized\n");
  EXPECT_THAT(logs.Take(),
              ElementsAre("WARN Unauthorized stats report agentID=\"web 1\" remoteAddr=10.0.0.7:5120"));

  // A request that passes adds no log line; the earlier Take already removed the refusal's.
  report({{"Authorization", "Bearer s3cr3t-T0ken"}});
  EXPECT_THAT(logs.Take(), IsEmpty());
}

}  // namespace
}  // namespace vantrel::auth
