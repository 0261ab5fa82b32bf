/*
 * Checks the sign-in manager and the handlers that guard routes, without a network or real
 * waiting. The manager tests build a Manager, inject a fake clock or random source where time or
 * token bytes matter, and follow a session from Login through Validate to Logout. The handler
 * tests wrap a small inner handler that sets a flag, send it built requests through a recorder,
 * and read status, headers, body and flag. Log lines are part of what is tested, so a LogCapture
 * has to exist before the calls whose lines are compared, and is cleared or created late to leave
 * out the setup.
 */
#include "internal/auth/auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/http/recorder.hpp"
#include "platform/http/request.hpp"
#include "platform/log/log_capture_test.hpp"

namespace vantrel::auth {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using vantrel::testing::LogCapture;

// The session lifetime the expiry test expects: a session opened at offset 0 is valid at 24 h
// minus 1 ns and refused at 24 h exactly.
constexpr auto day = std::chrono::hours(24);

// FakeClock starts at a real instant (with its steady reading) and moves only when told.
struct FakeClock {
  // Read once, so that time stands still until a test changes offset.
  timeutil::Time base = timeutil::Time::Now();
  timeutil::Duration offset{};
  timeutil::Clock Fn() {
    // The callable keeps a pointer to this FakeClock and reads offset on each call. The clock must
    // therefore outlive the manager that uses it and must not be moved; tests declare it before
    // the manager.
    return [this] { return base.Add(offset); };
  }
};

// countingRandom fills every request with 0x00, 0x01, ... continuing across calls.
RandomSource countingRandom() {
  // The counter sits behind a shared pointer, so copies of the returned callable go on from one
  // another instead of each starting again at 0x00.
  auto next = std::make_shared<unsigned>(0);
  return [next](std::span<std::byte> out) -> Status {
    for (auto& b : out) {
      // The value wraps after 256 bytes. With 16 bytes per token, the seventeenth token would
      // equal the first, so a test that needs distinct tokens may draw at most sixteen from one
      // source.
      b = static_cast<std::byte>((*next)++ & 0xff);
    }
    return {};
  };
}

// A second sign-in with the same credentials does not replace the first session: both tokens stay
// valid side by side. The real random source is used here, hence the pattern instead of fixed
// values.
TEST(ManagerTest, LoginOpensAnotherSessionEachTimeWithRandomHexTokens) {
  LogCapture logs;
  auto m = Manager::New("kelpo", "kelpo");
  auto first = m->Login("kelpo", "kelpo");
  auto second = m->Login("kelpo", "kelpo");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  // MatchesRegex must match the whole string, so this also fixes the length: 16 random bytes as 32
  // lower-case digits.
  EXPECT_THAT(*first, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_THAT(*second, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(m->Validate(*first));
  EXPECT_TRUE(m->Validate(*second));
  // ElementsAre wants exactly these lines in this order, so an extra line, or one that showed the
  // full token, would fail the test.
  EXPECT_THAT(
      logs.Lines(),
      ElementsAre(
          "DEBUG Login successful, session created username=kelpo token=" + first->substr(0, 8) + "...",
          "DEBUG Login successful, session created username=kelpo token=" + second->substr(0, 8) + "...",
          "DEBUG Session validation successful token=" + first->substr(0, 8) + "...",
          "DEBUG Session validation successful token=" + second->substr(0, 8) + "..."));
}

// The source hands out 0x00 to 0x0f. Byte 0x0a must appear as "0a"; with the low half first it
// would read "a0".
TEST(ManagerTest, TokenIsTheRandomBytesInLowerHexHighHalfFirst) {
  auto m = Manager::New("u", "p", {.random = countingRandom()});
  auto token = m->Login("u", "p");
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, "000102030405060708090a0b0c0d0e0f");
}

TEST(ManagerTest, CredentialsAreComparedExactly) {
  struct Case {
    std::string configuredUser, configuredPass, user, pass;
    bool ok;
  };
  // The rows near a match catch sloppy comparison: case folding, trimming, or comparing only a
  // common prefix. The password with the trailing NUL is built with an explicit length of 6,
  // because a plain literal would lose the NUL and equal the right password. Empty configured
  // values are ordinary values that match only empty input, not a switch that lets everyone in.
  const std::vector<Case> cases = {
      {"kelpo", "kelpo", "kelpo", "kelpo", true},
      {"kelpo", "kelpo", "kelpo", "wrong", false},
      {"kelpo", "kelpo", "Kelpo", "kelpo", false},
      {"kelpo", "kelpo", "kelpo ", "kelpo", false},
      {"kelpo", "kelpo", "kelpo", "kelp", false},
      {"kelpo", "kelpo", "kelpo", "kelpoo", false},
      {"kelpo", "kelpo", "kelpo", std::string("kelpo\0", 6), false},
      {"kelpo", "kelpo", "kelpo", "", false},
      {"kelpo", "", "kelpo", "", true},
      {"", "", "", "", true},
      {"", "", "x", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("user=\"" + c.user + "\" pass=\"" + c.pass + "\"");
    LogCapture logs;
    auto m = Manager::New(c.configuredUser, c.configuredPass);
    auto token = m->Login(c.user, c.pass);
    EXPECT_EQ(token.has_value(), c.ok);
    if (!c.ok) {
      // Calling error() on a result that holds a value is undefined, so a row that wrongly
      // succeeds has to stop the test here, not merely be recorded by the check above.
      ASSERT_FALSE(token.has_value());
      EXPECT_EQ(token.error(), ErrInvalidCredentials());
      EXPECT_EQ(token.error().Message(), "invalid credentials");
      // An assertion rather than an expectation, because the next line indexes the first element.
      ASSERT_EQ(logs.Lines().size(), 1u);
      EXPECT_THAT(logs.Lines()[0], HasSubstr("DEBUG Login failed - invalid credentials username="));
    }
  }
}

TEST(ManagerTest, FailedLoginLogsTheEnteredNameNeverThePassword) {
  LogCapture logs;
  auto m = Manager::New("kelpo", "secret");
  ASSERT_FALSE(m->Login("kelpo", "hunter2").has_value());
  ASSERT_FALSE(m->Login("bad name", "hunter2").has_value());
  // Comparing the complete lines is what shows that the password is absent. The name with a space
  // is quoted by the log format, so it cannot be mistaken for a further field.
  EXPECT_THAT(logs.Lines(), ElementsAre("DEBUG Login failed - invalid credentials username=kelpo",
                                        "DEBUG Login failed - invalid credentials username=\"bad name\""));
}

TEST(ManagerTest, SessionIsLiveUntilJustBeforeExpiresAtAndStaysInTheTableAfter) {
  LogCapture logs;
  FakeClock clock;
  // The clock is declared before the manager and so is destroyed after it; the manager's callable
  // points into it.
  auto m = Manager::New("u", "p", {.clock = clock.Fn(), .random = countingRandom()});
  auto token = m->Login("u", "p");
  ASSERT_TRUE(token.has_value());
  // Drops the line written by Login, so that the three Validate calls below own indices 0 to 2.
  logs.Clear();

  clock.offset = day - std::chrono::nanoseconds(1);
  EXPECT_TRUE(m->Validate(*token));
  // The end is exclusive: at the very instant of expiry the session is already refused.
  clock.offset = day;
  EXPECT_FALSE(m->Validate(*token));
  clock.offset = day + std::chrono::hours(1);
  EXPECT_FALSE(m->Validate(*token));

  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "DEBUG Session validation successful token=00010203...");
  // Refused as expired both times, not as unknown: the session is still in the table.
  for (int i : {1, 2}) {
    // The time of day is matched only by shape, since it comes from the real start instant. The
    // zone may be Z or a numeric offset, which lets the test pass in whatever time zone the
    // machine uses.
    EXPECT_THAT(lines[i], MatchesRegex("DEBUG Session validation failed - token expired "
                                       "token=00010203\\.\\.\\. expiredAt=[0-9]{4}-[0-9]{2}-[0-9]{2}T"
                                       "[0-9:]{8}\\.[0-9]{3}(Z|[+-][0-9]{2}:[0-9]{2})"));
  }
}

TEST(ManagerTest, RandomFailureStoresNothing) {
  LogCapture logs;
  // Fills half of the token, then fails: the half-made token must not name a session.
  auto m = Manager::New("u", "p", {.random = [](std::span<std::byte> out) -> Status {
                          // Half of the 16 bytes are written before the failure, which leaves
                          // eight times 0xab and then whatever the buffer held before.
                          std::memset(out.data(), 0xab, out.size() / 2);
                          return Fail("getrandom: no entropy");
                        }});
  auto token = m->Login("u", "p");
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Message(), "getrandom: no entropy");
  // The caller must be able to tell a fault of the server from a wrong password, so the kind is
  // checked as well as the text.
  EXPECT_FALSE(token.error().Is(Error::Kind::InvalidCredentials));
  // Two guesses at what a wrongly stored token could be: the written half followed by zeros, and
  // the same byte all the way through. Both share the first eight characters, so their log lines
  // are identical.
  EXPECT_FALSE(m->Validate("abababababababab0000000000000000"));
  EXPECT_FALSE(m->Validate("abababababababababababababababab"));
  EXPECT_THAT(logs.Lines(),
              ElementsAre("ERROR Failed to generate session token error=\"getrandom: no entropy\"",
                          "DEBUG Session validation failed - token not found token=abababab...",
                          "DEBUG Session validation failed - token not found token=abababab..."));
}

TEST(ManagerTest, LogoutEndsOnlyThatSessionAndAcceptsUnknownTokens) {
  LogCapture logs;
  auto m = Manager::New("u", "p");
  auto a = m->Login("u", "p");
  auto b = m->Login("u", "p");
  // Both results are dereferenced from here on, so the test stops if either sign-in failed.
  ASSERT_TRUE(a && b);
  m->Logout(*a);
  EXPECT_FALSE(m->Validate(*a));
  EXPECT_TRUE(m->Validate(*b));
  logs.Clear();

  // Logout returns nothing and logs the same line whether the token was never issued, has already
  // been ended, or is live; a repeated sign-out is therefore harmless to other sessions.
  m->Logout("nosuchtoken");
  m->Logout(*a);
  EXPECT_THAT(logs.Lines(), ElementsAre("DEBUG Session logged out token=nosuchto...",
                                        "DEBUG Session logged out token=" + a->substr(0, 8) + "..."));
  EXPECT_TRUE(m->Validate(*b));
}

TEST(ManagerTest, TokensAreCutToEightCharactersInTheLog) {
  struct Case {
    std::string token, logged;
  };
  // The cut starts at eight characters, not above eight: "1234567" is shown whole, while
  // "12345678" already gets the dots though nothing was removed. The empty token is logged as a
  // pair of quotes.
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"abc", "abc"},
      {"1234567", "1234567"},
      {"12345678", "12345678..."},
      {"123456789", "12345678..."},
  };
  // No sign-in happens on this manager, so each token takes the not-found path and one manager
  // serves all rows.
  auto m = Manager::New("u", "p");
  for (const auto& c : cases) {
    LogCapture logs;
    EXPECT_FALSE(m->Validate(c.token));
    EXPECT_THAT(logs.Lines(),
                ElementsAre("DEBUG Session validation failed - token not found token=" + c.logged));
  }
}

// The session check, as the router calls it.
class MiddlewareTest : public ::testing::Test {
 protected:
  // Must stay declared before check, whose initializer calls Middleware on it. Members are
  // destroyed in reverse, so the handler also goes before the manager.
  std::unique_ptr<Manager> manager = Manager::New("u", "p");
  // Tells a refusal from an inner handler that ran; a test that calls serve more than once has to
  // reset it.
  bool reached = false;
  http::Handler check = manager->Middleware([this](http::Request&, http::ResponseWriter& w) {
    reached = true;
    w.WriteHeader(204);
  });

  // Sends one request through the session check and returns what was recorded. The target has an
  // escaped space and a query on purpose: the log lines expected below show the decoded path
  // "/agents/a b" without "?x=1".
  http::Recorder serve(std::string method, std::vector<http::Request::Header> headers) {
    auto r =
        http::NewRequest(std::move(method), "/agents/a%20b?x=1", std::move(headers), {}, "127.0.0.1:5555");
    http::Recorder w;
    check(r, w);
    return w;
  }
};

TEST_F(MiddlewareTest, RefusedRequestsAreRedirectedToLogin) {
  struct Case {
    std::string method;
    std::vector<http::Request::Header> headers;
    std::string contentType, body, line;
  };
  const std::string noCookie =
      "DEBUG Authentication failed - no session cookie path=\"/agents/a b\" remoteAddr=127.0.0.1:5555";
  const std::string invalid =
      "DEBUG Authentication failed - invalid session path=\"/agents/a b\" remoteAddr=127.0.0.1:5555";
  // GET gets a short page with a link, HEAD the same headers without the body, and POST neither
  // body nor content type. A cookie of another name counts as no session cookie, whereas
  // session_token with an empty value counts as present and is refused as an invalid session.
  const std::vector<Case> cases = {
      {"GET", {}, "text/html; charset=utf-8", "<a href=\"/login\">See Other</a>.\n\n", noCookie},
      {"HEAD", {}, "text/html; charset=utf-8", "", noCookie},
      {"POST", {}, "", "", noCookie},
      {"GET",
       {{"Cookie", "other=1"}},
       "text/html; charset=utf-8",
       "<a href=\"/login\">See Other</a>.\n\n",
       noCookie},
      {"POST", {{"Cookie", "session_token=0123456789abcdef0123456789abcdef"}}, "", "", invalid},
      {"GET",
       {{"Cookie", "session_token="}},
       "text/html; charset=utf-8",
       "<a href=\"/login\">See Other</a>.\n\n",
       invalid},
  };
  for (const auto& c : cases) {
    // The first header is read only when there is one, as the first three rows send none.
    SCOPED_TRACE(c.method + " " + (c.headers.empty() ? "" : c.headers[0].second));
    LogCapture logs;
    // One fixture serves all rows, so the flag has to be cleared before each request.
    reached = false;
    auto w = serve(c.method, c.headers);
    EXPECT_FALSE(reached);
    // With 303 the browser follows with a GET, so a refused POST is not sent again to the login
    // page.
    EXPECT_EQ(w.Code(), 303);
    EXPECT_EQ(w.Headers().Get("Location").value_or(""), "/login");
    // A missing header and an empty one look alike here, which is how the POST rows expect no
    // content type.
    EXPECT_EQ(w.Headers().Get("Content-Type").value_or(""), c.contentType);
    EXPECT_EQ(w.Body(), c.body);
    // An HTML answer may not be framed.
    const bool html = !c.contentType.empty();
    // Compared as an optional, so that a row without HTML demands that the header is absent, not
    // just empty.
    EXPECT_EQ(w.Headers().Get("Content-Security-Policy"),
              html ? std::optional<std::string_view>("frame-ancestors 'none'") : std::nullopt);
    EXPECT_EQ(w.Headers().Get("X-Frame-Options"),
              html ? std::optional<std::string_view>("DENY") : std::nullopt);
    ASSERT_FALSE(logs.Lines().empty());
    // Only the last line is compared, because a refused token makes Validate write its own line
    // first. The assertion above keeps back() off an empty list.
    EXPECT_EQ(logs.Lines().back(), c.line);
  }
}

TEST_F(MiddlewareTest, LiveSessionReachesTheHandler) {
  auto token = manager->Login("u", "p");
  ASSERT_TRUE(token.has_value());
  // Created after Login so that the sign-in line is not among the captured ones.
  LogCapture logs;
  // The session cookie stands second in the header, so the check has to search the list of cookies
  // and not just read its start.
  auto w = serve("POST", {{"Cookie", "theme=dark; session_token=" + *token}});
  EXPECT_TRUE(reached);
  EXPECT_EQ(w.Code(), 204);
  // The order shows the path taken: Validate accepts the token, then the session check reports
  // success for the request.
  EXPECT_THAT(logs.Lines(),
              ElementsAre("DEBUG Session validation successful token=" + token->substr(0, 8) + "...",
                          "DEBUG Authentication successful path=\"/agents/a b\" remoteAddr=127.0.0.1:5555"));
}

TEST_F(MiddlewareTest, LoggedOutSessionIsRefused) {
  auto token = manager->Login("u", "p");
  ASSERT_TRUE(token.has_value());
  manager->Logout(*token);
  auto w = serve("GET", {{"Cookie", "session_token=" + *token}});
  EXPECT_FALSE(reached);
  EXPECT_EQ(w.Code(), 303);
}

// Browser routes: NoStore outside, RefuseCrossOrigin next, as the server wires them.
class BrowserRouteTest : public ::testing::Test {
 protected:
  bool reached = false;
  // NoStore has to be the outer wrapper: a refusal never gets as far as the inner handler, yet it
  // too must carry Cache-Control.
  http::Handler route = NoStore(RefuseCrossOrigin([this](http::Request&, http::ResponseWriter& w) {
    reached = true;
    w.WriteHeader(204);
  }));

  http::Recorder serve(std::string method, std::vector<http::Request::Header> headers) {
    auto r =
        http::NewRequest(std::move(method), "/api/agents/a/delete", std::move(headers), {}, "127.0.0.1:5555");
    http::Recorder w;
    route(r, w);
    return w;
  }
};

TEST_F(BrowserRouteTest, UnsafeRequestsFromOtherOriginsAreRefused) {
  // Sec-Fetch-Site passes only as exactly "same-origin" or "none"; another case or an empty value
  // is refused. The Origin comparison ignores the case of the host but takes the port as written,
  // so ":443" does not equal a Host without a port. An Origin with no scheme, with a trailing
  // slash, or sent without a Host to compare with is refused too.
  const struct {
    std::string method;
    std::vector<http::Request::Header> headers;
    bool passes;
  } cases[] = {
      // curl, scripts and the agent send neither header.
      {"POST", {{"Host", "127.0.0.1:8080"}}, true},
      {"POST", {}, true},
      {"POST", {{"Host", "h:1"}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {"POST", {{"Host", "h:1"}, {"Sec-Fetch-Site", "none"}}, true},
      {"POST", {{"Host", "h:1"}, {"Sec-Fetch-Site", "same-site"}}, false},
      {"POST", {{"Host", "h:1"}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"POST", {{"Host", "h:1"}, {"Sec-Fetch-Site", "Same-Origin"}}, false},
      {"POST", {{"Host", "h:1"}, {"Sec-Fetch-Site", ""}}, false},
      // Sec-Fetch-Site decides when present, whatever the Origin says.
      {"POST", {{"Host", "h:1"}, {"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://evil:1"}}, true},
      {"POST", {{"Host", "h:1"}, {"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://h:1"}}, false},
      // Without it, the Origin's host and port against the Host header as received.
      {"POST", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}}, true},
      {"POST", {{"Host", "Monitor.Example.org"}, {"Origin", "https://monitor.example.org"}}, true},
      {"POST", {{"Host", "[::1]:8080"}, {"Origin", "http://[::1]:8080"}}, true},
      {"POST", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8081"}}, false},
      {"POST", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1"}}, false},
      {"POST", {{"Host", "monitor.example.org"}, {"Origin", "https://monitor.example.org:443"}}, false},
      {"POST", {{"Host", "a"}, {"Origin", "null"}}, false},
      {"POST", {{"Host", "a"}, {"Origin", "http://a/"}}, false},
      {"POST", {{"Host", "a"}, {"Origin", "a"}}, false},
      {"POST", {{"Origin", "http://a"}}, false},
      // GET and HEAD change nothing and pass: a link from elsewhere still opens the page.
      {"GET", {{"Host", "h:1"}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {"HEAD", {{"Host", "h:1"}, {"Origin", "null"}}, true},
  };
  for (const auto& c : cases) {
    std::string label = c.method;
    for (const auto& [name, value] : c.headers) label += " " + name + ": " + value;
    SCOPED_TRACE(label);
    LogCapture logs;
    reached = false;
    const http::Recorder w = serve(c.method, c.headers);
    EXPECT_EQ(reached, c.passes);
    // Checked ahead of the branch, since passed and refused requests alike must not be stored.
    EXPECT_EQ(w.Headers().Get("Cache-Control"), "no-store");
    if (c.passes) {
      EXPECT_EQ(w.Code(), 204);
      EXPECT_THAT(logs.Lines(), ::testing::IsEmpty());
    } else {
      EXPECT_EQ(w.Code(), 403);
      EXPECT_EQ(w.Headers().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.Headers().Get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(w.Body(), "cross-origin request refused\n");
      // Only the start is compared because the two header values after it differ by row. The fixed
      // method=POST holds as each refused row is a POST.
      EXPECT_THAT(logs.Lines(), ElementsAre(::testing::StartsWith(
                                    "WARN Cross-origin request refused method=POST path=/api/agents/a/delete "
                                    "remoteAddr=127.0.0.1:5555 fetchSite=")));
    }
  }
}

TEST_F(BrowserRouteTest, RefusalLogNamesBothHeadersCut) {
  LogCapture logs;
  serve("POST", {{"Host", "a"}, {"Origin", "http://" + std::string(100, 'x')}});
  EXPECT_THAT(logs.Lines(),
              ElementsAre("WARN Cross-origin request refused method=POST path=/api/agents/a/delete "
                          "remoteAddr=127.0.0.1:5555 fetchSite=\"\" origin=http://" +
                          std::string(57, 'x')));
}

}  // namespace
}  // namespace vantrel::auth
