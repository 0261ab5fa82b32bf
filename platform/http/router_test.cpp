/*
 * Checks how a Router picks a handler, answers paths and methods it has no route for, decodes path
 * parameters and wraps groups in middleware. Requests are built in memory, passed to the router
 * and answered into a Recorder, whose status, body and headers are then compared. The fixture's
 * handlers and middleware write text that identifies them, so one body comparison shows which
 * handler ran, with what id, and whether the middleware ran before it. The later tests build their
 * own routers, because their handlers report through captured local variables instead.
 */
#include "platform/http/router.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/recorder.hpp"

namespace vantrel::http {
namespace {

using ::testing::UnorderedElementsAreArray;

// The server's route table, with handlers that write their name and the "id" they saw, and a
// group middleware that leaves a mark.
class RouterTest : public ::testing::Test {
 protected:
  // The table overlaps on purpose: "/api/agents/remove-stale" is a literal for POST, while GET on
  // the same path can reach only "/api/agents/{id}". Changing a route here changes the expected
  // bodies and Allow lists below.
  RouterTest() {
    router.Post("/api/report", named("report"));
    router.Get("/api/agents", named("list"));
    router.Get("/api/agents/{id}", named("get"));
    router.Get("/login", named("login"));
    router.Post("/login", named("login"));
    auto group = router.Group({mark("auth")});
    group.Get("/", named("dashboard"));
    group.Get("/agents/{id}", named("detail"));
    group.Post("/agents/{id}/hostname", named("hostname"));
    group.Post("/logout", named("logout"));
    group.Post("/api/agents/remove-stale", named("removeStale"));
    group.Post("/api/agents/{id}/delete", named("delete"));
  }

  // A route without an id yields the bare name, so "list" and "get id=web-1" cannot be confused.
  static Handler named(std::string name) {
    return [name](Request& r, ResponseWriter& w) {
      std::string text = name;
      if (!r.PathValue("id").empty()) {
        text += " id=" + std::string(r.PathValue("id"));
      }
      (void)w.Write(text);
    };
  }

  // The label is written before next runs, so it leads the body: "auth>dashboard". Routes
  // registered directly on the router carry no such prefix.
  static Middleware mark(std::string label) {
    return [label](Handler next) {
      return [label, next](Request& r, ResponseWriter& w) {
        (void)w.Write(label + ">");
        next(r, w);
      };
    };
  }

  Recorder serve(std::string method, std::string target) {
    Request r = NewRequest(std::move(method), std::move(target));
    Recorder w;
    router.Serve(r, w);
    return w;
  }

  Router router;
};

TEST_F(RouterTest, MatchesRoutesToHandlers) {
  // An encoded slash must not split a segment: "a%2Fb" still matches {id} as one segment, whereas
  // "/api/agents/a/b" is a 404 in the next test.
  const struct {
    std::string method, target, body;
  } cases[] = {
      {"GET", "/api/agents", "list"},
      {"GET", "/api/agents?id=1", "list"},
      {"POST", "/api/report?id=a", "report"},
      {"GET", "/api/agents/web-1", "get id=web-1"},
      {"GET", "/api/agents/web%201", "get id=web 1"},
      {"GET", "/api/agents/caf%C3%A9", "get id=caf\xC3\xA9"},
      // Escapes that re-encoding would not give back: the path is matched as received.
      {"GET", "/api/agents/%41", "get id=%41"},
      {"GET", "/api/agents/a%2Fb", "get id=a%2Fb"},
      {"GET", "/api/agents/a%2fb", "get id=a%2fb"},
      {"GET", "/api/agents/a%3ab", "get id=a%3ab"},
      // Literal before parameter, falling back to the parameter for another method.
      {"POST", "/api/agents/remove-stale", "auth>removeStale"},
      {"GET", "/api/agents/remove-stale", "get id=remove-stale"},
      {"POST", "/api/agents/x/delete", "auth>delete id=x"},
      {"POST", "/api/agents/remove-stale/delete", "auth>delete id=remove-stale"},
      {"GET", "/", "auth>dashboard"},
      {"GET", "/agents/a%20b", "auth>detail id=a b"},
      {"POST", "/agents/a/hostname", "auth>hostname id=a"},
      {"POST", "/login", "login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Recorder w = serve(c.method, c.target);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Body(), c.body);
  }
}

TEST_F(RouterTest, UnknownPathsGet404WithoutMiddleware) {
  // An empty segment does not satisfy {id}: if it did, "/agents//hostname" would match the POST
  // route and give 405 instead of 404. Matching is also case-sensitive, and a trailing slash is
  // significant.
  const std::string targets[] = {
      "/api/agents/",
      "/API/agents",
      "/api/agents/a/b",
      "/agents/",
      "/agents//hostname",
      "/nope",
      "//",
      "/api/agents/a%2Fb/delete/x",
      "",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    const Recorder w = serve("GET", target);
    EXPECT_EQ(w.Code(), 404);
    // The comparison is exact, so an "auth>" written by the group middleware would fail it.
    EXPECT_EQ(w.Body(), "404 page not found\n");
    EXPECT_EQ(w.Headers().Get("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(w.Headers().Get("X-Content-Type-Options").value_or(""), "nosniff");
  }
}

TEST_F(RouterTest, WrongMethodGets405WithEveryAllowedMethod) {
  // For DELETE on "/api/agents/remove-stale" the allowed methods come from two patterns: POST from
  // the literal route and GET from "/api/agents/{id}". The HEAD case shows that a GET route does
  // not answer HEAD.
  const struct {
    std::string method, target;
    std::vector<std::string> allow;
  } cases[] = {
      {"GET", "/api/report", {"POST"}},
      {"POST", "/api/agents", {"GET"}},
      {"HEAD", "/api/agents", {"GET"}},
      {"PUT", "/login", {"GET", "POST"}},
      {"POST", "/", {"GET"}},
      {"DELETE", "/api/agents/remove-stale", {"POST", "GET"}},
      {"GET", "/agents/a/hostname", {"POST"}},
      // Outside the nine standard methods: 405 without Allow on every path, routed or not.
      {"PURGE", "/api/agents", {}},
      {"get", "/api/agents", {}},
      {"PURGE", "/", {}},
      {"BREW", "/nope", {}},
      {"BREW", "/api/agents/", {}},
      {"PURGE", "/api/agents/a%2", {}},
      {"Get", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Recorder w = serve(c.method, c.target);
    EXPECT_EQ(w.Code(), 405);
    EXPECT_EQ(w.Body(), "");  // also: the group middleware did not run
    // Order is left open, but each method must be a separate Allow value; an empty list requires
    // that there is no Allow value at all.
    EXPECT_THAT(w.Headers().GetAll("Allow"), UnorderedElementsAreArray(c.allow));
    EXPECT_FALSE(w.Headers().Get("Content-Type").has_value());
  }
}

// The handler learns which path was matched, so that it can decode a parameter exactly once.
TEST(RouterPathValueTest, UnescapedOnceOnlyAfterARawMatch) {
  // "50%2541" matches decoded as "50%41" with raw false, so unescaping must leave it alone; a
  // second decoding would give "50A". After a raw match, one broken escape keeps the whole value
  // as received: in "x%2Fy%zz" even the valid "%2F" stays. Raw does not imply an escape, as "a!b"
  // shows.
  const struct {
    std::string target;
    std::string value;  // PathValue
    bool raw;
    std::string unescaped;
  } cases[] = {
      {"/agents/web-1", "web-1", false, "web-1"},
      {"/agents/rack%237", "rack#7", false, "rack#7"},
      {"/agents/50%25", "50%", false, "50%"},
      {"/agents/50%2541", "50%41", false, "50%41"},  // decoded once by the server, not twice
      {"/agents/x%2Fy", "x%2Fy", true, "x/y"},
      {"/agents/x%2fy", "x%2fy", true, "x/y"},
      {"/agents/a!b", "a!b", true, "a!b"},
      {"/agents/a!%25b", "a!%25b", true, "a!%b"},
      {"/agents/50%", "50%", true, "50%"},  // broken escape: as received
      {"/agents/x%2Fy%zz", "x%2Fy%zz", true, "x%2Fy%zz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Router router;
    // Declared inside the loop, so a handler that did not run leaves these empty instead of
    // holding the previous case's results.
    std::string value, unescaped;
    bool raw = false;
    router.Get("/agents/{id}", [&](Request& r, ResponseWriter&) {
      value = r.PathValue("id");
      raw = r.RawPathMatched();
      unescaped = r.UnescapedPathValue("id");
    });
    Request r = NewRequest("GET", c.target);
    Recorder w;
    router.Serve(r, w);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(raw, c.raw);
    EXPECT_EQ(unescaped, c.unescaped);
  }
}

TEST(RouterGroupTest, FirstListedMiddlewareRunsFirst) {
  Router router;
  std::string trace;
  // Each middleware appends its name before calling next, so trace records the order of entry. It
  // holds trace by reference, which therefore has to outlive the router's use of these handlers.
  auto step = [&trace](std::string name) -> Middleware {
    return [&trace, name](Handler next) {
      return [&trace, name, next](Request& r, ResponseWriter& w) {
        trace += name;
        next(r, w);
      };
    };
  };
  // The first listed is the outermost wrapper: a calls b, which calls the handler, giving "abh".
  // Wrapping in the opposite order would give "bah".
  router.Group({step("a"), step("b")}).Get("/x", [&trace](Request&, ResponseWriter&) { trace += "h"; });
  router.Get("/y", [&trace](Request&, ResponseWriter&) { trace += "h"; });
  Recorder w;
  Request x = NewRequest("GET", "/x");
  // Goes through AsHandler, while the second request uses Serve, so both ways into the router are
  // exercised.
  router.AsHandler()(x, w);
  EXPECT_EQ(trace, "abh");
  // Without this the second request would append to the first trace and leave "abhh".
  trace.clear();
  Request y = NewRequest("GET", "/y");
  router.Serve(y, w);
  // The group's middleware must not leak to a route added to the router itself, even one added
  // after the group.
  EXPECT_EQ(trace, "h");
}

}  // namespace
}  // namespace vantrel::http
