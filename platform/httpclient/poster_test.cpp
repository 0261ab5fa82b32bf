/*
 * Checks which plain http requests go over the own connection and which are left to libcurl, how
 * redirects are followed, where the bearer token goes and which proxy is used. The first tests
 * call DirectTarget alone, with URLs and proxy variables from tables. The others post to scripted
 * servers on this machine, which answer from a handler and record what they were sent, so the
 * assertions look at the bytes on the wire as well as at the returned status. The proxy variables
 * belong to the whole process, so a test sets them up before it makes a Poster or calls
 * DirectTarget, which read them.
 */
#include "platform/httpclient/poster.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/httpclient/scripted_server_test.hpp"

namespace vantrel::httpclient {
namespace {

// ProxyEnvironment sets the proxy variables for one test and restores them after it.
class ProxyEnvironment {
 public:
  // Both spellings of the names that ProxyConfig looks up. A variable that a test sets but that is
  // missing here would be neither cleared beforehand nor restored, and would leak into later
  // tests.
  static constexpr const char* Names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                          "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  // Clears all the names before setting the given values, so proxy settings of the machine that
  // runs the tests cannot change a result. An empty list therefore means no proxy at all.
  explicit ProxyEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const char* name : Names) {
      const char* old = std::getenv(name);
      // The value is copied, because the pointer from getenv may go stale once the variable is
      // changed. nullopt keeps a variable that was unset apart from one that was set to an empty
      // text.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name, value, 1);
  }
  // Puts back each saved value and unsets what was unset before. Objects of nested scopes undo
  // their changes in the right order, since the inner one is destroyed first.
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The expected values show what is changed and what is not: brackets around an IPv6 address go and
// a missing port becomes 80, while the host's upper case, percent escapes and a double slash in
// the path stay as they were.
TEST(DirectTargetTest, PlainHTTPURLsGoDirect) {
  const ProxyEnvironment none({});
  const struct {
    const char* url;
    const char* host;
    std::uint16_t port;
    const char* path;
  } cases[] = {
      {"http://127.0.0.1:8080/api/report?id=web-1", "127.0.0.1", 8080, "/api/report?id=web-1"},
      {"http://hub.example:80/api/report?id=a%20b%26c", "hub.example", 80, "/api/report?id=a%20b%26c"},
      {"http://[::1]:9/base//api/report?id=x", "::1", 9, "/base//api/report?id=x"},
      {"http://Hub/api/report?id=x", "Hub", 80, "/api/report?id=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::optional<Target> target = DirectTarget(c.url);
    // Ends the test on a missing target, since the lines below dereference it.
    ASSERT_TRUE(target);
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
    EXPECT_EQ(target->path, c.path);
  }
}

// Each URL has one feature that rules out the own connection. The environment is empty of proxies,
// so a nullopt can only come from the URL itself.
TEST(DirectTargetTest, WhatNeedsLibcurlIsLeftToIt) {
  const ProxyEnvironment none({});
  for (const char* url : {
           "https://hub:8080/api/report?id=x",         // TLS
           "HTTP://hub:8080/api/report?id=x",          // libcurl's own reading of the scheme
           "http://user:pw@hub:8080/api/report?id=x",  // credentials
           "http://hub:8080/a/../api/report?id=x",     // dot segments
           "http://hub:8080/a/%2E%2e/api/report?id=x",
           "http://hub:8080/api/report?id=x#frag",  // fragment
           "http://hub:8080/api/report?id=a b",     // bytes libcurl rewrites
           "http://hub:8080/api/report?id=%zz",
           "http://[fe80::1%25eth0]:8080/api/report",  // zone
           "http://hub:/api/report?id=x",              // empty port
           "not a url",
       }) {
    EXPECT_FALSE(DirectTarget(url)) << url;
  }
}

TEST(DirectTargetTest, ProxiesFromTheEnvironmentTakeTheRequestToLibcurl) {
  const struct {
    std::initializer_list<std::pair<const char*, const char*>> env;
    const char* url;
    bool direct;
  } cases[] = {
      {{{"http_proxy", ""}, {"HTTP_PROXY", ""}}, "http://hub:1/r", true},
      {{{"http_proxy", "http://proxy:3128"}}, "http://hub:1/r", false},
      {{{"HTTP_PROXY", "http://proxy:3128"}}, "http://hub:1/r", false},
      {{{"ALL_PROXY", "http://proxy:3128"}}, "http://hub:1/r", false},
      {{{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "*"}}, "http://hub:1/r", true},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "other, hub"}}, "http://hub:1/r", true},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}}, "http://a.example.com:1/r", true},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "http://a.EXAMPLE.com:1/r", true},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "ample.com"}}, "http://a.example.com:1/r", false},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "127.0.0.1"}}, "http://127.0.0.1:1/r", true},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "0.0.1"}}, "http://127.0.0.1:1/r", false},
      // An address range, as libcurl reads it since 7.86: the report went direct through libcurl
      // before, and now goes direct over the own connection.
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "127.0.0.0/8"}}, "http://127.0.0.1:1/r", true},
      // The lower-case name wins where both are set, as libcurl reads them.
      {{{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "other"}, {"NO_PROXY", "hub"}}, "http://hub:1/r", false},
  };
  for (const auto& c : cases) {
    // Made anew for each row and undone at the end of the pass, so no row sees the variables of
    // the one before.
    const ProxyEnvironment env(c.env);
    // The message names the row by its first variable, so a row needs at least one entry in env.
    EXPECT_EQ(DirectTarget(c.url).has_value(), c.direct) << c.url << " " << c.env.begin()->first;
  }
}

using Variables = std::initializer_list<std::pair<const char*, const char*>>;

// Without a line end, find gives npos and the whole text is returned.
std::string firstLine(const std::string& request) { return request.substr(0, request.find("\r\n")); }
// The line ends on both sides make this match a complete header line, so a longer token or another
// header that ends alike does not count. The token must be the one that the tests pass as
// bearerToken.
bool carriesToken(const std::string& request) {
  return request.find("\r\nAuthorization: Bearer t0k\r\n") != std::string::npos;
}
// The zero Content-Length marks the end of the answer, so the connection can carry the next hop.
// The location goes in unchanged, which lets a test send one that is no URL.
std::string redirect(int status, const std::string& location) {
  return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
         "\r\nContent-Length: 0\r\n\r\n";
}
const std::string okAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Every request over the own connection: one connection for the chain shows that libcurl, which
// opens its own, took none of it.
TEST(PosterTest, FollowsPlainHTTPRedirectsItself) {
  // Relative locations are resolved against the URL of the current hop: "b" from /a leads to /b,
  // and "./x/../c" from /b leads to /c. The limit counts redirects, not requests, so ten redirects
  // make eleven requests, and the answer to the eleventh must not redirect again.
  const struct {
    const char* name;
    std::map<std::string, std::string> answers;  // request line's path: answer; else 200
    std::vector<std::string> requests;           // the request lines, in order
    long status;                                 // 0: the post fails with error
    std::string error;
  } cases[] = {
      {"307 repeats the POST, fragment dropped",
       {{"/r", redirect(307, "/moved?x=1#frag")}},
       {"POST /r", "POST /moved?x=1"},
       200,
       ""},
      {"301, 302 and 303 turn it into a GET, which 307 and 308 keep",
       {{"/r", redirect(301, "/a")},
        {"/a", redirect(302, "b")},
        {"/b", redirect(303, "./x/../c")},
        {"/c", redirect(307, "/d")},
        {"/d", redirect(308, "/e")}},
       {"POST /r", "GET /a", "GET /b", "GET /c", "GET /d", "GET /e"},
       200,
       ""},
      {"ten redirects in all",
       {{"/r", redirect(307, "/1")},
        {"/1", redirect(307, "/2")},
        {"/2", redirect(307, "/3")},
        {"/3", redirect(307, "/4")},
        {"/4", redirect(307, "/5")},
        {"/5", redirect(307, "/6")},
        {"/6", redirect(307, "/7")},
        {"/7", redirect(307, "/8")},
        {"/8", redirect(307, "/9")},
        {"/9", redirect(307, "/10")}},
       {"POST /r", "POST /1", "POST /2", "POST /3", "POST /4", "POST /5", "POST /6", "POST /7", "POST /8",
        "POST /9", "POST /10"},
       200,
       ""},
      {"an eleventh is too many",
       {{"/r", redirect(302, "/r")}},
       {"POST /r", "GET /r", "GET /r", "GET /r", "GET /r", "GET /r", "GET /r", "GET /r", "GET /r", "GET /r",
        "GET /r"},
       0,
       "Maximum (10) redirects followed"},
      {"without a Location the redirect is the answer",
       {{"/r", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"}},
       {"POST /r"},
       302,
       ""},
      {"a Location that is no URL",
       {{"/r", redirect(307, "/a b")}},
       {"POST /r"},
       0,
       "http client: the server redirected to \"/a b\", which is no URL"},
  };
  const ProxyEnvironment none({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](int, int, const std::string& text) {
      const std::string line = firstLine(text);
      // Takes what stands between the first and the last space: in "GET /a HTTP/1.1" these are at
      // 3 and 6, so two characters from 4 on give "/a". A query stays part of the key.
      const std::string path = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
      const auto answer = c.answers.find(path);
      return Reply{.bytes = answer == c.answers.end() ? okAnswer : answer->second};
    });
    // A new Poster and server for each case, so that the connection count below covers this chain
    // alone.
    auto poster = Poster::New({.bearerToken = "t0k"});
    ASSERT_TRUE(poster);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/r";
    const Result<long> status = (*poster)->Post(url, "application/json", "{\"x\":1}");
    if (c.status == 0) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().Message(), c.error);
    } else {
      ASSERT_TRUE(status) << status.error().Message();
      EXPECT_EQ(*status, c.status);
    }
    const std::vector<std::string> requests = server.requests();
    std::vector<std::string> lines;
    for (const std::string& r : requests) {
      // Cuts off the HTTP version, leaving method and path as the table writes them.
      lines.push_back(firstLine(r).substr(0, firstLine(r).rfind(' ')));
      // All hops stay on one scheme, host and port, so the token is expected on each, also after
      // the change to GET.
      EXPECT_TRUE(carriesToken(r)) << r;
    }
    EXPECT_EQ(lines, c.requests);
    EXPECT_EQ(server.connections(), 1);
  }
}

// Compares the whole GET byte for byte, so a changed order of headers fails too. Content-Type
// stays from the POST although there is no body, and no Content-Length is sent.
TEST(PosterTest, AGetIsSentAsLibcurlSendsIt) {
  const ProxyEnvironment none({});
  ScriptedServer server([](int, int request, const std::string&) {
    return Reply{.bytes = request == 0 ? redirect(303, "/seen") : okAnswer};
  });
  auto poster = Poster::New({.bearerToken = "t0k"});
  ASSERT_TRUE(poster);
  const std::string port = std::to_string(server.port());
  const Result<long> status = (*poster)->Post("http://127.0.0.1:" + port + "/r", "application/json", "{}");
  ASSERT_TRUE(status) << status.error().Message();
  // at throws when the second request is missing, which fails the test instead of reading past the
  // end.
  EXPECT_EQ(server.requests().at(1), "GET /seen HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                         "\r\nAccept: */*\r\nContent-Type: application/json\r\n"
                                         "Authorization: Bearer t0k\r\n\r\n");
}

// The token goes to the scheme, host and port of the report's URL, on every hop that leads
// there again, and to no other.
TEST(PosterTest, TheTokenStaysWithTheFirstOrigin) {
  const ProxyEnvironment none({});
  // The servers need each other's ports, so the first handler captures this by reference. It must
  // be filled in before the post, or the redirect would name port 0.
  std::uint16_t otherPort = 0;
  ScriptedServer first([&](int, int, const std::string& text) {
    const std::string line = firstLine(text);
    if (line.starts_with("POST /r ")) {
      return Reply{.bytes = redirect(307, "http://LOCALHOST:" + std::to_string(otherPort) + "/o")};
    }
    return Reply{.bytes = okAnswer};
  });
  ScriptedServer other([&](int, int, const std::string&) {
    return Reply{.bytes = redirect(302, "http://Localhost:" + std::to_string(first.port()) + "/back#x")};
  });
  otherPort = other.port();
  auto poster = Poster::New({.bearerToken = "t0k"});
  ASSERT_TRUE(poster);
  const Result<long> status =
      (*poster)->Post("http://localhost:" + std::to_string(first.port()) + "/r", "application/json", "{}");
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, 200);
  ASSERT_EQ(first.requests().size(), 2u);
  // The sizes are asserted because the lines below index into the lists.
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_TRUE(carriesToken(first.requests()[0]));
  EXPECT_EQ(firstLine(other.requests()[0]), "POST /o HTTP/1.1");
  EXPECT_FALSE(carriesToken(other.requests()[0]));
  EXPECT_EQ(firstLine(first.requests()[1]), "GET /back HTTP/1.1");
  // The token is back after a hop without it, so the decision compares with the first request and
  // not with the previous hop.
  EXPECT_TRUE(carriesToken(first.requests()[1]));
}

// Where the own connection cannot go, libcurl takes the request with the proxy that the
// Poster's configuration names, or none, whatever the environment says: it is set up so as not
// to read the proxy variables itself.
TEST(PosterTest, LibcurlTakesTheConfiguredProxy) {
  const struct {
    const char* name;
    Variables config;       // the Poster's proxies; "P" stands for the recording proxy
    Variables environment;  // what libcurl would read if it looked
    const char* url;        // "{server}" is the scripted server's port, "{closed}" a closed one
    const char* location;   // where the server redirects the first request, or ""
    bool viaProxy;          // the recording proxy gets the request, else the server
    const char* request;    // the line that it gets
  } cases[] = {
      {"a URL for libcurl, no proxy",
       {},
       {{"http_proxy", "P"}},
       "HTTP://127.0.0.1:{server}/r",
       "",
       false,
       "POST /r HTTP/1.1"},
      {"a proxied URL",
       {{"http_proxy", "P"}},
       {{"no_proxy", "*"}},
       "http://127.0.0.1:{server}/r",
       "",
       true,
       "POST http://127.0.0.1:{server}/r HTTP/1.1"},
      {"a redirect to a proxied host",
       {{"http_proxy", "P"}, {"no_proxy", "127.0.0.1"}},
       {{"no_proxy", "*"}},
       "http://127.0.0.1:{server}/r",
       "http://localhost:{server}/p",
       true,
       "POST http://localhost:{server}/p HTTP/1.1"},
      {"a redirect to https, proxied",
       {{"https_proxy", "P"}},
       {{"no_proxy", "*"}},
       "http://127.0.0.1:{server}/r",
       "https://127.0.0.1:{closed}/s",
       true,
       "CONNECT 127.0.0.1:{closed} HTTP/1.1"},
      {"a redirect to https, direct",
       {},
       {{"https_proxy", "P"}},
       "http://127.0.0.1:{server}/r",
       "https://127.0.0.1:{closed}/s",
       false,
       "POST /r HTTP/1.1"},
  };
  std::uint16_t closed;
  {
    // The server is gone at the end of the block, which leaves a port number where a connection
    // should be refused.
    ScriptedServer gone([](int, int, const std::string&) { return Reply{}; });
    closed = gone.port();
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Captured by reference and filled in later, because it contains the port that the server gets
    // only when it is made.
    std::string location;
    ScriptedServer server([&](int, int, const std::string& text) {
      const bool first = firstLine(text).starts_with("POST /r ");
      return Reply{.bytes = first && !location.empty() ? redirect(307, location) : okAnswer};
    });
    // The proxy answers by itself and forwards nothing, so a proxied request does not show up at
    // the server. It refuses CONNECT, as the request line is enough for the check and no TLS
    // server is needed.
    ScriptedServer proxy([](int, int, const std::string& text) {
      return Reply{.bytes = text.starts_with("CONNECT ")
                                ? "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"
                                : okAnswer};
    });
    const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
    const auto fill = [&](std::string text) {
      for (const auto& [name, port] : {std::pair{"{server}", server.port()}, {"{closed}", closed}}) {
        // Replaces each occurrence; the loop ends because the digits put in contain no
        // placeholder.
        for (std::size_t at; (at = text.find(name)) != std::string::npos;) {
          text.replace(at, std::strlen(name), std::to_string(port));
        }
      }
      return text;
    };
    location = fill(c.location);
    // The result may point into proxyURL, which therefore has to outlive the two lists built from
    // it.
    const auto value = [&](const char* v) { return std::strcmp(v, "P") == 0 ? proxyURL.c_str() : v; };
    std::vector<std::pair<const char*, const char*>> config, environment;
    for (const auto& [name, v] : c.config) config.emplace_back(name, value(v));
    for (const auto& [name, v] : c.environment) environment.emplace_back(name, value(v));
    // Made with an empty list because the values are known only at run time and an
    // initializer_list cannot be built from a vector. The variables set next are still undone by
    // its destructor, as their names are among Names.
    const ProxyEnvironment env({});
    for (const auto& [name, v] : environment) ::setenv(name, v, 1);

    auto poster =
        Poster::New({.bearerToken = "t0k",
                     .limits = {.connect = std::chrono::seconds(5), .total = std::chrono::seconds(5)},
                     .proxies = ProxyConfig::Parse([&](const char* name) -> const char* {
                       for (const auto& [key, v] : config) {
                         if (std::strcmp(key, name) == 0) return v;
                       }
                       // A null pointer means not set, as with getenv, and Parse goes on to its
                       // next name.
                       return nullptr;
                     })});
    ASSERT_TRUE(poster);
    const Result<long> status = (*poster)->Post(fill(c.url), "application/json", "{}");
    const std::vector<std::string> atProxy = proxy.requests();
    const std::vector<std::string> atServer = server.requests();
    ASSERT_EQ(atProxy.size(), c.viaProxy ? 1u : 0u);
    // For the direct redirect to https this is the first POST, since the next hop goes to the
    // closed port and reaches neither server.
    const std::string got = c.viaProxy ? atProxy.at(0) : atServer.at(0);
    EXPECT_EQ(firstLine(got), fill(c.request));
    if (!location.empty()) {
      // The redirect came over the own connection, with the token; libcurl took the next hop.
      ASSERT_EQ(atServer.size(), 1u);
      EXPECT_TRUE(carriesToken(atServer[0]));
      // A proxied hop after a redirect has another host or scheme than the first request, so it
      // must come without the token. On the direct route got is the first request itself, which
      // does carry it, hence the condition.
      EXPECT_FALSE(c.viaProxy && carriesToken(got));
    }
    if (location.starts_with("https:")) {
      // Both https rows must fail: one is refused by the proxy's 403, the other finds nobody
      // listening.
      ASSERT_FALSE(status);
      if (!c.viaProxy) {
        // The closed port in the message shows that libcurl tried the target itself and not the
        // proxy.
        EXPECT_NE(status.error().Message().find("port " + std::to_string(closed)), std::string::npos)
            << status.error().Message();
      }
    } else {
      ASSERT_TRUE(status) << status.error().Message();
      EXPECT_EQ(*status, 200);
    }
  }
}

}  // namespace
}  // namespace vantrel::httpclient
