// The sign-in's defences in the handler: the limit on guessing, the client behind a trusted
// proxy, and the Secure attribute of the cookies behind TLS.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/ui/handler.hpp"
#include "platform/http/recorder.hpp"
#include "platform/http/request.hpp"
#include "platform/log/log_capture_test.hpp"

namespace vantrel::ui {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using vantrel::testing::LogCapture;

// Both bodies name the user the fixture's session manager is built with, so only the password
// decides the outcome.
const std::string wrong = "username=kelpo&password=guess";
const std::string right = "username=kelpo&password=kelpo";

// Drives the handler's Login and Logout directly, with no socket, on a clock the tests move by
// hand. The order of the members matters: clock reads base and offset, the store, session manager
// and throttle take clock, and ui is built from those three, so it comes last and is destroyed
// first.
class SignInTest : public ::testing::Test {
 protected:
  timeutil::Time base = timeutil::Time::Now();
  timeutil::Duration offset{};
  // Reads offset on each call, so adding to offset moves the time for all three users of the clock
  // at once and no test has to sleep.
  timeutil::Clock clock = [this] { return base.Add(offset); };
  std::unique_ptr<store::Store> registry = store::Store::New(clock);
  std::unique_ptr<auth::Manager> sessions = auth::Manager::New("kelpo", "kelpo", {.clock = clock});
  std::unique_ptr<auth::SignInThrottle> signIns = auth::SignInThrottle::New({.clock = clock});
  std::unique_ptr<Handler> ui =
      Handler::New(*registry, *sessions, {.clock = clock, .signIns = signIns.get()});

  // Rebuilds ui with the proxies parsed from list. The new handler gets the throttle signIns holds
  // at this moment, so a test that replaces signIns must do so before calling this.
  void trust(std::string_view list) {
    auto proxies = http::TrustedProxies::Parse(list);
    ASSERT_TRUE(proxies.has_value());
    ui = Handler::New(*registry, *sessions,
                      {.clock = clock, .signIns = signIns.get(), .trustedProxies = std::move(*proxies)});
  }

  // The peer is address and port together. The headers are taken by value, so the caller's list
  // does not gain the Content-Type added here and can be used for the next attempt.
  http::Recorder login(const std::string& body, std::string peer = "198.51.100.7:40000",
                       std::vector<http::Request::Header> headers = {}) {
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    auto r = http::NewRequest("POST", "/login", std::move(headers), body, std::move(peer));
    http::Recorder w;
    ui->Login(r, w);
    return w;
  }
};

TEST_F(SignInTest, GuessingIsAnswered429UncheckedAndSlowsNoOtherAddress) {
  // Five wrong guesses still get the page with 200; the sixth attempt is the first to be refused.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(login(wrong).Code(), 200);
  }
  // Capturing starts after the five guesses, so the exact list below holds only the lines of the
  // refused attempt.
  LogCapture logs;
  // The right password too: a refused attempt is not checked.
  auto refused = login(right);
  EXPECT_EQ(refused.Code(), 429);
  EXPECT_EQ(refused.Body(), "too many sign-in attempts\n");
  EXPECT_EQ(refused.Headers().Get("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.Headers().Get("Retry-After").value_or(""), "1");
  EXPECT_FALSE(refused.Headers().Get("Set-Cookie").has_value());
  // Together with the missing cookie this shows that the right password was never acted on.
  EXPECT_EQ(sessions->ValidSessions(), 0u);
  EXPECT_THAT(
      logs.Take(),
      ElementsAre("DEBUG Incoming login request method=POST path=/login remoteAddr=198.51.100.7:40000",
                  "WARN Sign-in throttled remoteAddr=198.51.100.7:40000"));
  // Further refusals wait twice as long and are not logged again.
  EXPECT_EQ(login(wrong).Headers().Get("Retry-After").value_or(""), "2");
  // The one line is the DEBUG line for the request; a second WARN would make it two.
  EXPECT_EQ(logs.Take().size(), 1u);

  // Another address signs in at once.
  EXPECT_EQ(login(right, "198.51.100.8:40000").Code(), 303);
  // The first address once its wait is over; that success clears its count.
  offset += std::chrono::seconds(2);
  // The last refusal asked for 2 seconds, which is what the clock moved. The port differs from the
  // earlier attempts, as the count goes by address alone.
  EXPECT_EQ(login(right, "198.51.100.7:40001").Code(), 303);
  // Four guesses stay under the limit of five only if the success above started the count afresh,
  // so the right password that follows is still accepted.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(login(wrong).Code(), 200);
  }
  EXPECT_EQ(login(right).Code(), 303);
}

TEST_F(SignInTest, OnlyWrongGuessesCount) {
  // The credentials match, but the random source fails, so Login gets as far as making a token and
  // stops there.
  auto broken = auth::Manager::New(
      "kelpo", "kelpo",
      {.clock = clock, .random = [](std::span<std::byte>) -> Status { return Fail("no entropy"); }});
  ui = Handler::New(*registry, *broken, {.clock = clock, .signIns = signIns.get()});
  // Six attempts are one more than the limit allows for wrong guesses. If these failures counted,
  // the last would get 429.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(login(right).Code(), 200);  // the page again: no token could be made
  }
}

TEST_F(SignInTest, BehindATrustedProxyTheForwardedClientIsCountedAndLogged) {
  const struct {
    std::string trusted, peer, forwardedFor;
    std::string shown;  // the sign-in lines' keys after username
  } cases[] = {
      {"", "127.0.0.1:5000", "203.0.113.9", "remoteAddr=127.0.0.1:5000"},
      {"127.0.0.1,::1", "127.0.0.1:5000", "203.0.113.9", "remoteAddr=127.0.0.1:5000 clientAddr=203.0.113.9"},
      {"127.0.0.1,::1", "[::1]:5000", "6.6.6.6, 2001:db8::9", "remoteAddr=[::1]:5000 clientAddr=2001:db8::9"},
      {"127.0.0.1,::1", "127.0.0.1:5000", "", "remoteAddr=127.0.0.1:5000 clientAddr=127.0.0.1"},
      {"127.0.0.1,::1", "198.51.100.7:5000", "203.0.113.9",
       "remoteAddr=198.51.100.7:5000 clientAddr=198.51.100.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trusted + " " + c.peer + " " + c.forwardedFor);
    // The cases share addresses, so a throttle kept from the case before would refuse the first
    // sign-in here. It is replaced before trust, which hands it to the new handler.
    signIns = auth::SignInThrottle::New({.clock = clock});
    trust(c.trusted);
    std::vector<http::Request::Header> via;
    // An empty forwardedFor stands for a request without the header, not for one with an empty
    // value.
    if (!c.forwardedFor.empty()) {
      via.emplace_back("X-Forwarded-For", c.forwardedFor);
    }
    LogCapture logs;
    EXPECT_EQ(login(right, c.peer, via).Code(), 303);
    EXPECT_EQ(logs.Lines().back(), "INFO Login successful username=kelpo " + c.shown);
    // The sign-in above left no failures behind, so these five bring the client exactly to the
    // limit and the next attempt is refused even with the right password.
    for (int i = 0; i < 5; ++i) {
      login(wrong, c.peer, via);
    }
    EXPECT_EQ(logs.Lines().back(), "WARN Login failed - invalid credentials username=kelpo " + c.shown +
                                       " error=\"invalid credentials\"");
    EXPECT_EQ(login(right, c.peer, via).Code(), 429);
    EXPECT_EQ(logs.Lines().back(), "WARN Sign-in throttled " + c.shown);
  }
}

TEST_F(SignInTest, ClientsBehindOneProxyAreCountedApartOnlyWhenItIsTrusted) {
  const auto from = [](std::string client) {
    return std::vector<http::Request::Header>{{"X-Forwarded-For", std::move(client)}};
  };
  // The same requests run under both settings; only the last expectation differs between them.
  for (const bool trusted : {false, true}) {
    SCOPED_TRACE(trusted);
    signIns = auth::SignInThrottle::New({.clock = clock});
    trust(trusted ? "127.0.0.1" : "");
    for (int i = 0; i < 5; ++i) {
      login(wrong, "127.0.0.1:5000", from("203.0.113.1"));
    }
    EXPECT_EQ(login(right, "127.0.0.1:5001", from("203.0.113.1")).Code(), 429);
    // A guesser cannot pass for someone else by what it writes in the header itself.
    EXPECT_EQ(login(right, "127.0.0.1:5001", from("203.0.113.2, 203.0.113.1")).Code(), 429);
    EXPECT_EQ(login(right, "127.0.0.1:5002", from("203.0.113.2")).Code(), trusted ? 303 : 429);
  }
}

TEST_F(SignInTest, CookiesAreSecureWhenTheProxySaysTLS) {
  const struct {
    std::vector<http::Request::Header> headers;
    // The regular expression must match the whole cookie, so an empty value here also proves that
    // Secure is absent.
    std::string secure;  // what follows the cookies' attributes
  } cases[] = {
      {{}, ""},
      {{{"X-Forwarded-Proto", "http"}}, ""},
      {{{"X-Forwarded-Proto", "https"}}, "; Secure"},
      {{{"X-Forwarded-Proto", "HTTPS"}}, "; Secure"},
      {{{"Forwarded", "for=203.0.113.9;proto=https"}}, "; Secure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.headers));
    auto in = login(right, "198.51.100.7:40000", c.headers);
    // The token is 32 lower-case hex digits, and Max-Age is 24 hours in seconds.
    EXPECT_THAT(in.Headers().GetAll("Set-Cookie"),
                ElementsAre(MatchesRegex(
                    "session_token=[0-9a-f]{32}; Path=/; Max-Age=86400; HttpOnly; SameSite=Lax" + c.secure)));
    // The request carries no session cookie, yet the answer still clears it. The clearing cookie
    // follows the same rule for Secure as the one set at sign-in.
    auto r = http::NewRequest("POST", "/logout", c.headers);
    http::Recorder out;
    ui->Logout(r, out);
    EXPECT_THAT(out.Headers().GetAll("Set-Cookie"),
                ElementsAre("session_token=; Path=/; Max-Age=0; HttpOnly" + c.secure));
  }
}

}  // namespace
}  // namespace vantrel::ui
