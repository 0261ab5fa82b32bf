#include "internal/ui/handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/http/recorder.hpp"
#include "platform/http/request.hpp"
#include "platform/log/log_capture_test.hpp"

namespace vantrel::ui {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using vantrel::testing::LogCapture;

// A whole number of hours, so 180 * day is exact and one nanosecond can be added to it to probe
// the stale limit.
constexpr auto day = std::chrono::hours(24);
// The peer address given to the requests; the expected log lines spell it out as remoteAddr, so
// the two must change together.
constexpr std::string_view peer = "198.51.100.7:40000";
// The default headers of call(), which mark a posted body as a URL-encoded form. Tests of pages
// and of plain deletes pass an empty list instead.
const std::vector<http::Request::Header> formHeaders = {
    {"Content-Type", "application/x-www-form-urlencoded"}};

using Route = void (Handler::*)(http::Request&, http::ResponseWriter&) const;

// Gives each test a fresh registry, session manager and handler. The members depend on the ones
// above them: the clock reads base and offset, the registry is built with the clock, and the
// handler refers to both registry and sessions. Declaration order is therefore construction order,
// and the handler is destroyed before what it refers to.
class HandlerTest : public ::testing::Test {
 protected:
  // Read once per test, so time moves only when a test changes offset.
  timeutil::Time base = timeutil::Time::Now();
  timeutil::Duration offset{};
  // Captures this and reads offset at each call, so a later change of offset is seen by the copies
  // held in the registry and the handler.
  timeutil::Clock clock = [this] { return base.Add(offset); };
  std::unique_ptr<store::Store> registry = store::Store::New(clock);
  // Takes no clock, so moving offset does not age its sessions. The two arguments are the only
  // username and password that the tests expect to be accepted.
  std::unique_ptr<auth::Manager> sessions = auth::Manager::New("kelpo", "kelpo");
  // Only the clock is set: signIns stays null, so repeated wrong passwords are never throttled,
  // and without trusted proxies the sign-in lines carry no clientAddr.
  std::unique_ptr<Handler> ui = Handler::New(*registry, *sessions, {.clock = clock});

  // Registers the agent, or updates a known one, as seen at the clock's present time. An update
  // also puts the given hostname back over an operator's rename, which the rename table uses to
  // start each case from "web". The usage figures are arbitrary.
  void report(const std::string& id, const std::string& hostname) {
    stats::Stats s;
    s.Hostname = hostname;
    s.CPUUsage = 12.5;
    s.RAMUsage = 1 << 20;
    s.RAMTotal = 4u << 20;
    EXPECT_TRUE(registry->UpdateAgent(id, s));
  }

  std::string hostnameOf(const std::string& id) {
    auto agent = registry->GetAgent(id);
    return agent ? agent->Hostname : "<none>";
  }

  // Sends one request through a handler and returns what it wrote. An empty id leaves the path
  // value unset, for the handlers that read none. In the calls that end in {}, {} the first pair
  // of braces is the body and the second the headers.
  http::Recorder call(Route route, std::string method, std::string target, std::string body = {},
                      std::vector<http::Request::Header> headers = formHeaders, std::string id = {}) {
    // The handlers take the request by non-const reference, so it has to be a named object.
    auto r = http::NewRequest(std::move(method), std::move(target), std::move(headers), std::move(body),
                              std::string(peer));
    if (!id.empty()) {
      r.SetPathValue("id", id);
    }
    http::Recorder w;
    (ui.get()->*route)(r, w);
    return w;
  }
};

// fields joins n fields "name=v" with "&".
std::string fields(std::string_view name, std::size_t n) {
  // The first field gets no separator: fields("x", 3) is "x=v&x=v&x=v", and n = 0 gives an empty
  // string. A caller that appends the result to other fields must add the "&" itself.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.append(i == 0 ? "" : "&").append(name).append("=v");
  }
  return out;
}

// Checks the full shape of a plain-text failure. The message gains a final newline in the body,
// and Allow must be absent even for a 405, as the handler's contract says.
void expectPlainError(const http::Recorder& w, int status, const std::string& message) {
  EXPECT_EQ(w.Code(), status);
  EXPECT_EQ(w.Body(), message + "\n");
  EXPECT_EQ(w.Headers().Get("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Headers().Get("X-Content-Type-Options").value_or(""), "nosniff");
  EXPECT_FALSE(w.Headers().Get("Allow").has_value());
}

// The answer must be 303, which tells the browser to follow with a GET, so that reloading the
// target page does not post the form again.
void expectRedirect(const http::Recorder& w, const std::string& location) {
  EXPECT_EQ(w.Code(), 303);
  EXPECT_EQ(w.Headers().Get("Location").value_or(""), location);
  EXPECT_EQ(w.Body(), "");
}

TEST_F(HandlerTest, LoginPageIsShownWithoutErrorBox) {
  LogCapture logs;
  auto w = call(&Handler::Login, "GET", "/login", {}, {});
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Headers().Get("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_THAT(w.Body(),
              AllOf(HasSubstr("<title>Login - Vantrel</title>"), Not(HasSubstr("class=\"error\""))));
  EXPECT_FALSE(w.Headers().Get("Set-Cookie").has_value());
  // ElementsAre compares the whole list, so showing the page must write these two lines and no
  // others.
  EXPECT_THAT(logs.Lines(),
              ElementsAre("DEBUG Incoming login request method=GET path=/login remoteAddr=198.51.100.7:40000",
                          "DEBUG Rendering login page"));
}

TEST_F(HandlerTest, LoginWithRightCredentialsSetsTheSessionCookie) {
  LogCapture logs;
  auto w = call(&Handler::Login, "POST", "/login", "username=kelpo&password=kelpo");
  expectRedirect(w, "/");
  const auto cookies = w.Headers().GetAll("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  const std::string cookie(cookies[0]);
  // The expected text has no "; Secure" at its end, since the request carries no sign of having
  // come through TLS. Max-Age is the session lifetime in seconds: 86400 is 24 hours.
  EXPECT_THAT(cookie,
              MatchesRegex("session_token=[0-9a-f]{32}; Path=/; Max-Age=86400; HttpOnly; SameSite=Lax"));
  // "session_token=" is 14 characters long, and the 32 hex digits after it are the token.
  const std::string token = cookie.substr(14, 32);
  EXPECT_TRUE(sessions->Validate(token));
  EXPECT_THAT(logs.Lines(), Contains("INFO Login successful username=kelpo remoteAddr=198.51.100.7:40000"));
  EXPECT_EQ(logs.Lines().at(1), "DEBUG Attempting login username=kelpo remoteAddr=198.51.100.7:40000");

  // Signing in again opens a second session; the first one stays valid.
  auto again = call(&Handler::Login, "POST", "/login", "username=kelpo&password=kelpo");
  const std::string second(again.Headers().Get("Set-Cookie").value_or(""));
  EXPECT_NE(second.substr(14, 32), token);
  EXPECT_TRUE(sessions->Validate(second.substr(14, 32)));
  EXPECT_TRUE(sessions->Validate(token));
}

// A field takes its first value, with the body's values ahead of the query's. So password=wrong in
// the body beats password=kelpo in the query, the query is used when the body has no password, and
// of two passwords in the body the first counts. Names are compared case-sensitively, and a
// missing field does not pass as the right value.
TEST_F(HandlerTest, LoginFormFieldsAreReadBodyFirstThenQuery) {
  struct Case {
    std::string target, body;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"/login", "username=kelpo&password=wrong", false},
      {"/login", "username=Kelpo&password=kelpo", false},
      {"/login", "password=kelpo", false},
      {"/login", "", false},
      {"/login?password=kelpo", "username=kelpo&password=wrong", false},
      {"/login?password=kelpo", "username=kelpo", true},
      {"/login", "username=kelpo&password=kelpo&password=wrong", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto w = call(&Handler::Login, "POST", c.target, c.body);
    // A refused sign-in is an ordinary page with status 200, so the status and the cookie are
    // checked together to tell the outcomes apart.
    EXPECT_EQ(w.Code(), c.ok ? 303 : 200);
    EXPECT_EQ(w.Headers().Get("Set-Cookie").has_value(), c.ok);
  }
}

TEST_F(HandlerTest, RejectedLoginShowsThePageAgainWithTheError) {
  LogCapture logs;
  auto w = call(&Handler::Login, "POST", "/login", "username=kelpo&password=nope");
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Headers().Get("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_THAT(w.Body(), HasSubstr("Invalid credentials"));
  EXPECT_FALSE(w.Headers().Get("Set-Cookie").has_value());
  // The handler itself writes only the WARN line about the failure; the DEBUG line with the same
  // message comes from within the session manager's Login, which runs just before it.
  EXPECT_THAT(
      logs.Lines(),
      ElementsAre("DEBUG Incoming login request method=POST path=/login remoteAddr=198.51.100.7:40000",
                  "DEBUG Attempting login username=kelpo remoteAddr=198.51.100.7:40000",
                  "DEBUG Login failed - invalid credentials username=kelpo",
                  "WARN Login failed - invalid credentials username=kelpo "
                  "remoteAddr=198.51.100.7:40000 error=\"invalid credentials\""));
  // The rejected password must not reach the log at any level, so each captured line is searched
  // for it.
  for (const auto& line : logs.Lines()) {
    EXPECT_THAT(line, Not(HasSubstr("nope")));
  }
}

TEST_F(HandlerTest, HandlersRefuseOtherMethodsAndChangeNothing) {
  struct Case {
    Route route;
    std::string method, warning;
  };
  // Methods are compared exactly: HEAD is not treated as GET on the sign-in page, and lower-case
  // "post" is not POST.
  const std::vector<Case> cases = {
      {&Handler::Login, "PUT", "WARN Invalid method for login method=PUT"},
      {&Handler::Login, "HEAD", "WARN Invalid method for login method=HEAD"},
      {&Handler::Logout, "GET", "WARN Invalid method for logout method=GET"},
      {&Handler::UpdateAgentHostname, "PUT", "WARN Invalid method for update agent hostname method=PUT"},
      {&Handler::DeleteAgent, "PUT", "WARN Invalid method for delete agent method=PUT"},
      {&Handler::DeleteAgent, "post", "WARN Invalid method for delete agent method=post"},
      {&Handler::RemoveStaleAgents, "PUT", "WARN Invalid method for remove stale agents method=PUT"},
  };
  // A live session and a known agent give a handler that ran too far something to damage: the
  // session could end and the agent could be renamed or removed.
  auto token = sessions->Login("kelpo", "kelpo");
  ASSERT_TRUE(token.has_value());
  report("a", "web");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    LogCapture logs;
    // One request carries valid input for all the handlers in the table: credentials, a new
    // hostname, an agent ID in both query and body, a session cookie and a path value. Only the
    // method can therefore be the reason for refusing it.
    auto w = call(
        c.route, c.method, "/x?agent_ids=a", "username=kelpo&password=kelpo&hostname=new&agent_ids=a",
        {{"Content-Type", "application/x-www-form-urlencoded"}, {"Cookie", "session_token=" + *token}}, "a");
    expectPlainError(w, 405, "Method not allowed");
    EXPECT_FALSE(w.Headers().Get("Set-Cookie").has_value());
    // Just the "Incoming" line and the warning: the method is checked before the form, the cookie
    // or the registry is touched, so nothing else has cause to log.
    ASSERT_EQ(logs.Lines().size(), 2u);
    EXPECT_EQ(logs.Lines()[1], c.warning);
    EXPECT_EQ(hostnameOf("a"), "web");
    EXPECT_TRUE(sessions->Validate(*token));
  }
}

TEST_F(HandlerTest, LogoutEndsTheSessionAndClearsTheCookie) {
  auto token = sessions->Login("kelpo", "kelpo");
  ASSERT_TRUE(token.has_value());
  struct Case {
    std::vector<http::Request::Header> headers;
    std::string line;
  };
  // The first case sends the live cookie and the second none; both must get the same redirect and
  // clearing cookie, and only the log line differs.
  const std::vector<Case> cases = {
      {{{"Cookie", "session_token=" + *token}}, "INFO Logging out user remoteAddr=198.51.100.7:40000"},
      {{}, "DEBUG Logout attempted without valid session remoteAddr=198.51.100.7:40000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture logs;
    auto w = call(&Handler::Logout, "POST", "/logout", {}, c.headers);
    expectRedirect(w, "/login");
    // Exactly one Set-Cookie is expected. Max-Age=0 makes the browser drop the cookie at once, and
    // the name and path must match those of the session cookie for it to be the one dropped.
    EXPECT_THAT(w.Headers().GetAll("Set-Cookie"), ElementsAre("session_token=; Path=/; Max-Age=0; HttpOnly"));
    EXPECT_EQ(logs.Lines().at(1), c.line);
  }
  EXPECT_FALSE(sessions->Validate(*token));
}

TEST_F(HandlerTest, DashboardReadsTheRegistryTwiceAndLogsTheFirstCounts) {
  LogCapture logs;
  auto w = call(&Handler::Dashboard, "GET", "/", {}, {});
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Headers().Get("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_THAT(w.Body(), AllOf(HasSubstr("No agents connected"), Not(HasSubstr("Stale Agents"))));
  // Each read of the registry logs "All agents retrieved". The first pair comes from the counts
  // taken for the "Rendering dashboard" line, which run only when DEBUG is enabled, and the second
  // pair from the page's own lists. Above DEBUG the first pair would not happen at all.
  EXPECT_THAT(logs.Lines(),
              ElementsAre("DEBUG Incoming dashboard request method=GET path=/ remoteAddr=198.51.100.7:40000",
                          "DEBUG All agents retrieved count=0", "DEBUG All agents retrieved count=0",
                          "DEBUG Rendering dashboard agentCount=0 staleAgentCount=0",
                          "DEBUG All agents retrieved count=0", "DEBUG All agents retrieved count=0",
                          "DEBUG Dashboard rendered successfully"));
}

TEST_F(HandlerTest, AgentIsStaleOnlyAfterMoreThan180Days) {
  struct Case {
    timeutil::Duration age;
    int stale;
  };
  // The limit is strict: an agent aged exactly 180 days is not stale yet, and one nanosecond more
  // makes it so.
  const std::vector<Case> cases = {
      {180 * day - std::chrono::seconds(1), 0},
      {180 * day, 0},
      {180 * day + std::chrono::nanoseconds(1), 1},
      {180 * day + std::chrono::seconds(1), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age.count());
    // Assigning a new registry destroys the old one, to which the current handler still holds a
    // reference. The handler must be rebuilt before the next call.
    registry = store::Store::New(clock);
    ui = Handler::New(*registry, *sessions, {.clock = clock});
    // The previous case left offset at its own age. It goes back to zero first so that "old" is
    // stamped at base; moving it to c.age then makes "old" exactly that old, while "fresh" has age
    // zero.
    offset = {};
    report("old", "old-host");
    offset = c.age;
    report("fresh", "fresh-host");
    LogCapture logs;
    auto w = call(&Handler::Dashboard, "GET", "/", {}, {});
    EXPECT_THAT(logs.Lines(), Contains("DEBUG Rendering dashboard agentCount=2 staleAgentCount=" +
                                       std::to_string(c.stale)));
    if (c.stale == 1) {
      // The agent's ID is looked for as a form value, since that is what the stale list posts back
      // to RemoveStaleAgents.
      EXPECT_THAT(w.Body(), AllOf(HasSubstr("Stale Agents (1)"), HasSubstr("value=\"old\"")));
      EXPECT_THAT(w.Body(), Not(HasSubstr("value=\"fresh\"")));
    } else {
      EXPECT_THAT(w.Body(), Not(HasSubstr("Stale Agents")));
    }
  }
}

// The pages read no clock of their own: badges and ages follow the handler's clock, the one
// the registry stamps LastSeen with.
TEST_F(HandlerTest, PagesAreJudgedAtTheHandlersNow) {
  report("a", "web");
  struct Case {
    timeutil::Duration later;
    std::string badge, age;
  };
  // The agent reports once, at offset zero, so each case's offset is also the agent's age. At 14
  // seconds it still counts as online; at 20 minutes it no longer does.
  const std::vector<Case> cases = {
      {std::chrono::seconds(14), "Online</span>", "Just now"},
      {std::chrono::minutes(20), "Offline</span>", "20 minutes ago"},
      {3 * day, "Offline</span>", "3 days ago"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    offset = c.later;
    EXPECT_THAT(call(&Handler::Dashboard, "GET", "/", {}, {}).Body(),
                AllOf(HasSubstr(c.badge), HasSubstr("<td class=\"timestamp\">" + c.age + "</td>")));
    EXPECT_THAT(call(&Handler::AgentDetail, "GET", "/agents/a", {}, {}, "a").Body(),
                AllOf(HasSubstr(c.badge), HasSubstr("Last updated: " + c.age)));
  }
}

TEST_F(HandlerTest, PageWriteFailureEndsThePageQuietly) {
  report("a", "web");
  struct Case {
    Route route;
    std::string method, last;
  };
  const std::vector<Case> cases = {
      {&Handler::Dashboard, "GET", "DEBUG Dashboard rendered successfully"},
      {&Handler::AgentDetail, "GET", "DEBUG Agent detail rendered successfully agentID=a"},
      {&Handler::Login, "GET", "DEBUG Rendering login page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    LogCapture logs;
    // Built by hand because call() makes its own recorder, and here the recorder must be told to
    // fail first. The path value is set for all three routes, though only AgentDetail reads it.
    auto r = http::NewRequest(c.method, "/", {}, {}, std::string(peer));
    r.SetPathValue("id", "a");
    http::Recorder w;
    // The write fails once 10 bytes have been taken, far short of a page, so the failure falls in
    // the middle of rendering.
    w.FailAfter(10);
    (ui.get()->*c.route)(r, w);
    EXPECT_LE(w.Body().size(), 10u);
    // The handlers ignore the failed write and finish as usual. For Login the last line is the one
    // written before rendering, so this also shows that the failure adds no line of its own.
    EXPECT_EQ(logs.Lines().back(), c.last);
  }
}

TEST_F(HandlerTest, AgentDetailShowsAKnownAgentEscaped) {
  report("a", "<b>x</b>");
  LogCapture logs;
  auto w = call(&Handler::AgentDetail, "GET", "/agents/a", {}, {}, "a");
  EXPECT_EQ(w.Code(), 200);
  // Both halves matter: the escaped form shows that the hostname is on the page, and the absent
  // raw form that it is not also written unescaped somewhere else.
  EXPECT_THAT(w.Body(), AllOf(HasSubstr("&lt;b&gt;x&lt;/b&gt;"), Not(HasSubstr("<b>x</b>"))));
  EXPECT_EQ(logs.Lines().front(),
            "DEBUG Incoming agent detail request method=GET path=/agents/a remoteAddr=198.51.100.7:40000");
  EXPECT_EQ(logs.Lines().at(1), "DEBUG Retrieving agent detail agentID=a");
  EXPECT_EQ(logs.Lines().back(), "DEBUG Agent detail rendered successfully agentID=a");
}

// Every page refuses to be shown in another site's frame; plain-text errors need not.
TEST_F(HandlerTest, PagesCannotBeFramed) {
  report("a", "web");
  // The failed sign-in is listed apart from the plain sign-in page because it is rendered on a
  // different path through Login.
  const struct {
    std::string label;
    http::Recorder w;
  } pages[] = {
      {"login", call(&Handler::Login, "GET", "/login", {}, {})},
      {"failed login", call(&Handler::Login, "POST", "/login", "username=kelpo&password=no")},
      {"dashboard", call(&Handler::Dashboard, "GET", "/", {}, {})},
      {"agent", call(&Handler::AgentDetail, "GET", "/agents/a", {}, {}, "a")},
  };
  for (const auto& page : pages) {
    SCOPED_TRACE(page.label);
    EXPECT_EQ(page.w.Headers().Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.w.Headers().Get("Content-Security-Policy"), "frame-ancestors 'none'");
    EXPECT_EQ(page.w.Headers().Get("X-Frame-Options"), "DENY");
  }
}

TEST_F(HandlerTest, AgentDetailOfUnknownAgentIs404) {
  report("a", "web");
  LogCapture logs;
  // IDs are case-sensitive: "a" is registered, and asking for "A" must not find it.
  auto w = call(&Handler::AgentDetail, "GET", "/agents/A", {}, {}, "A");
  expectPlainError(w, 404, "404 page not found");
  EXPECT_EQ(logs.Lines().back(), "WARN Agent not found for detail view agentID=A");
}

TEST_F(HandlerTest, UpdateHostname) {
  struct Case {
    std::string id, body;
    int status;
    std::string answer;    // Location for 303, else the error text
    std::string hostname;  // of agent "a" afterwards
    std::string line;      // last log line
  };
  // The checks run in order: empty name, length, then whether the agent exists, so "ghost" gets
  // 400 for a bad name and 404 only for a good one. The limit counts bytes, not characters:
  // %E2%82%AC is one character of 3 bytes, and with 254 more it makes 257 bytes, one too many,
  // while 256 pass. A "+" decodes to a space, which is not empty and is accepted. Markup is stored
  // as sent, because escaping belongs to the pages.
  const std::vector<Case> cases = {
      {"ghost", "hostname=", 400, "Hostname cannot be empty", "web",
       "WARN Empty hostname provided for update agentID=ghost"},
      {"a", "hostname=", 400, "Hostname cannot be empty", "web",
       "WARN Empty hostname provided for update agentID=a"},
      {"a", "other=1", 400, "Hostname cannot be empty", "web",
       "WARN Empty hostname provided for update agentID=a"},
      {"ghost", "hostname=" + std::string(257, 'x'), 400, "Hostname too long", "web",
       "WARN Hostname too long for update agentID=ghost"},
      {"a", "hostname=" + std::string(257, 'x'), 400, "Hostname too long", "web",
       "WARN Hostname too long for update agentID=a"},
      {"a", "hostname=%E2%82%AC" + std::string(254, 'x'), 400, "Hostname too long", "web",
       "WARN Hostname too long for update agentID=a"},
      {"a", "hostname=" + std::string(256, 'x'), 303, "/agents/a", std::string(256, 'x'),
       "INFO Agent hostname updated successfully agentID=a hostname=" + std::string(256, 'x')},
      {"ghost", "hostname=new", 404, "404 page not found", "web",
       "WARN Failed to update hostname - agent not found agentID=ghost error=\"agent not found\""},
      {"a", "hostname=new", 303, "/agents/a", "new",
       "INFO Agent hostname updated successfully agentID=a hostname=new"},
      {"a", "hostname=+", 303, "/agents/a", " ",
       "INFO Agent hostname updated successfully agentID=a hostname=\" \""},
      {"a", "hostname=%3Cscript%3E%26%22", 303, "/agents/a", "<script>&\"",
       "INFO Agent hostname updated successfully agentID=a hostname=\"<script>&\\\"\""},
  };
  for (const auto& c : cases) {
    // Shortened because some bodies hold over 250 characters.
    SCOPED_TRACE(c.id + " " + c.body.substr(0, 30));
    // Restores "web" after a case that renamed the agent, so each case's expected hostname stands
    // by itself.
    report("a", "web");
    LogCapture logs;
    auto w = call(&Handler::UpdateAgentHostname, "POST", "/agents/" + c.id + "/hostname", c.body, formHeaders,
                  c.id);
    if (c.status == 303) {
      expectRedirect(w, c.answer);
      EXPECT_THAT(logs.Lines(),
                  Contains(MatchesRegex("INFO Updating agent hostname agentID=a newHostname=.*")));
    } else {
      expectPlainError(w, c.status, c.answer);
    }
    EXPECT_EQ(logs.Lines().back(), c.line);
    EXPECT_EQ(hostnameOf("a"), c.hostname);
  }
}

TEST_F(HandlerTest, RenameRedirectStaysOneLineAndComesBackToTheSameAgent) {
  struct Case {
    std::string id, location;
  };
  // The ID is escaped as a single path segment. CR and LF become %0D%0A, so the Location header
  // cannot break into two lines; "/" becomes %2F and does not start a new segment; "%" becomes
  // %25, so that decoding gives back the same ID. Bytes outside ASCII are escaped one by one,
  // while marks such as ":" and "@" stay as they are.
  const std::vector<Case> cases = {
      {"web-1.example_com~", "/agents/web-1.example_com~"},
      {"a b", "/agents/a%20b"},
      {"x\r\nSet-Cookie: y=1", "/agents/x%0D%0ASet-Cookie:%20y=1"},
      {"50%?#", "/agents/50%25%3F%23"},
      {"h\xc3\xa9", "/agents/h%C3%A9"},
      {"x/y", "/agents/x%2Fy"},
      {"rack#7", "/agents/rack%237"},
      {"a\"<>\\^`{|}", "/agents/a%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"!$&'()*+,;=:@", "/agents/!$&'()*+,;=:@"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    report(c.id, "web");
    // The request's own path is just "/", which shows that the redirect is built from the path
    // value and not from the address that was asked for.
    auto w = call(&Handler::UpdateAgentHostname, "POST", "/", "hostname=new", formHeaders, c.id);
    expectRedirect(w, c.location);
    EXPECT_EQ(hostnameOf(c.id), "new");
  }
}

// Where the router matched the raw path the ID arrives still escaped and is decoded once; where
// it matched the decoded path the ID is used as it stands.
TEST_F(HandlerTest, IDHandlersDecodeARawMatchOnce) {
  const struct {
    std::string value;
    bool raw;
    std::string id;
  } cases[] = {
      {"x%2Fy", true, "x/y"},    {"x%2fy", true, "x/y"}, {"50%2541", true, "50%41"},
      {"50%41", false, "50%41"}, {"50%", true, "50%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Used in place of call() because these requests must also say whether the router matched the
    // raw path.
    const auto request = [&](std::string method, std::string body) {
      auto r = http::NewRequest(std::move(method), "/", formHeaders, std::move(body), std::string(peer));
      r.SetPathValue("id", c.value);
      r.SetRawPathMatched(c.raw);
      return r;
    };
    // Registered under the decoded ID, so a handler that decodes too often or not at all misses
    // the agent. The delete comes last in each round, and IDs that occur in two cases are simply
    // registered again.
    report(c.id, "web");
    http::Recorder page;
    auto get = request("GET", "");
    ui->AgentDetail(get, page);
    EXPECT_EQ(page.Code(), 200);

    http::Recorder renamed;
    auto rename = request("POST", "hostname=new");
    ui->UpdateAgentHostname(rename, renamed);
    EXPECT_EQ(renamed.Code(), 303);
    EXPECT_EQ(hostnameOf(c.id), "new");

    http::Recorder deleted;
    auto del = request("POST", "");
    ui->DeleteAgent(del, deleted);
    EXPECT_EQ(registry->GetAgent(c.id), nullptr);
  }
}

TEST_F(HandlerTest, DeleteAgentRedirectsWhetherOrNotItExisted) {
  report("a", "web");
  report("b", "db");
  // Deleting is idempotent as seen by the browser: the unknown "ghost" gets the same redirect and
  // the same log lines as the known "a".
  for (const std::string id : {"a", "ghost"}) {
    SCOPED_TRACE(id);
    LogCapture logs;
    auto w = call(&Handler::DeleteAgent, "POST", "/api/agents/" + id + "/delete", {}, {}, id);
    expectRedirect(w, "/");
    EXPECT_EQ(logs.Lines().at(1), "INFO Deleting agent agentID=" + id);
    EXPECT_EQ(logs.Lines().back(), "INFO Agent deleted successfully agentID=" + id);
  }
  EXPECT_EQ(registry->GetAgent("a"), nullptr);
  EXPECT_EQ(hostnameOf("b"), "db");
}

TEST_F(HandlerTest, RemoveStaleAgentsRemovesEveryListedID) {
  struct Case {
    std::string target, body;
    std::string count, list;
    std::vector<std::string> left;
  };
  // The agents have only just reported, so none is stale: what the form lists decides, not the
  // age. IDs are taken from the body and then from the query. Repeated and unknown IDs are counted
  // and logged like the others, so "a", "a", "ghost" gives 3 though only one agent goes. An empty
  // form removes nothing and still redirects.
  const std::vector<Case> cases = {
      {"/api/agents/remove-stale", "", "0", "[]", {"a", "b", "c"}},
      {"/api/agents/remove-stale", "agent_ids=a&agent_ids=b", "2", "\"[a b]\"", {"c"}},
      {"/api/agents/remove-stale?agent_ids=c", "agent_ids=a", "2", "\"[a c]\"", {"b"}},
      {"/api/agents/remove-stale",
       "agent_ids=a&agent_ids=a&agent_ids=ghost",
       "3",
       "\"[a a ghost]\"",
       {"b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    registry = store::Store::New(clock);
    ui = Handler::New(*registry, *sessions, {.clock = clock});
    for (const std::string id : {"a", "b", "c"}) {
      report(id, id + "-host");
    }
    LogCapture logs;
    auto w = call(&Handler::RemoveStaleAgents, "POST", c.target, c.body);
    expectRedirect(w, "/");
    EXPECT_EQ(logs.Lines().at(1), "INFO Removing stale agents count=" + c.count + " agentIDs=" + c.list);
    EXPECT_EQ(logs.Lines().back(), "INFO Stale agents removed successfully count=" + c.count);
    std::vector<std::string> left;
    for (const std::string id : {"a", "b", "c"}) {
      if (registry->GetAgent(id)) {
        left.push_back(id);
      }
    }
    EXPECT_EQ(left, c.left);
  }
}

TEST_F(HandlerTest, FormsOfTooManyFieldsAreRefusedAndChangeNothing) {
  struct Case {
    Route route;
    std::string target, body;
  };
  // One field below the cap, so any two counted fields in front of it make a request exactly one
  // over the limit.
  const std::string padding = "&" + fields("x", http::MaxFormFields - 1);
  // The sign-in cases show that the cap covers query and body together: in the second, one field
  // is in the query and the rest are in the body. The credentials are right, so only the cap keeps
  // a session from being opened.
  const std::vector<Case> cases = {
      {&Handler::Login, "/login", "username=kelpo&password=kelpo" + padding},
      {&Handler::Login, "/login?password=kelpo", "username=kelpo" + padding},
      {&Handler::UpdateAgentHostname, "/agents/a/hostname", "hostname=new&x=v" + padding},
      // The agent IDs are not counted; the other fields are.
      {&Handler::RemoveStaleAgents, "/api/agents/remove-stale", "agent_ids=a&x=v&x=v" + padding},
  };
  report("a", "web");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    LogCapture logs;
    auto w = call(c.route, "POST", c.target, c.body, formHeaders, "a");
    expectPlainError(w, 400, "too many form fields");
    EXPECT_FALSE(w.Headers().Get("Set-Cookie").has_value());
    EXPECT_EQ(hostnameOf("a"), "web");
    // The logged path has no query, so the target is cut at "?". Without one, find returns npos
    // and substr keeps the whole target.
    EXPECT_THAT(logs.Lines(), Contains("WARN Form with too many fields remoteAddr=198.51.100.7:40000 path=" +
                                       c.target.substr(0, c.target.find('?'))));
  }
}

TEST_F(HandlerTest, RemoveStaleAgentsTakesMoreIDsThanTheFieldCap) {
  // Twice the cap, which is 10000, hence the 20000 in the expected lines; a change of
  // http::MaxFormFields must be carried over to them.
  const std::size_t n = 2 * http::MaxFormFields;
  std::string body, listed;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string id = "id-" + std::to_string(i);
    report(id, "h");
    body.append(i == 0 ? "" : "&").append("agent_ids=").append(id);
    // Built in step with the body, so the expected log text lists the IDs in the order the form
    // sends them.
    listed.append(i == 0 ? "" : " ").append(id);
  }
  // Other fields up to the cap are still taken.
  body += "&" + fields("x", http::MaxFormFields);
  LogCapture logs;
  auto w = call(&Handler::RemoveStaleAgents, "POST", "/api/agents/remove-stale", body);
  expectRedirect(w, "/");
  const auto lines = logs.Lines();
  EXPECT_EQ(lines.at(1), "INFO Removing stale agents count=20000 agentIDs=\"[" + listed + "]\"");
  EXPECT_EQ(lines.back(), "INFO Stale agents removed successfully count=20000");
  EXPECT_EQ(registry->CountAllAgents(), 0u);
}

}  // namespace
}  // namespace vantrel::ui
