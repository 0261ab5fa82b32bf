#include "platform/httpclient/poster.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vantrel::httpclient {
namespace {

// ProxyEnvironment sets the proxy variables for one test and restores them after it.
class ProxyEnvironment {
 public:
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                                           "no_proxy",   "NO_PROXY"};
  explicit ProxyEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const char* name : kNames) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name, value, 1);
  }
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
    ASSERT_TRUE(target);
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
    EXPECT_EQ(target->path, c.path);
  }
}

TEST(DirectTargetTest, WhatNeedsLibcurlIsLeftToIt) {
  const ProxyEnvironment none({});
  for (const char* url : {
           "https://hub:8080/api/report?id=x",        // TLS
           "HTTP://hub:8080/api/report?id=x",         // libcurl's own reading of the scheme
           "http://user:pw@hub:8080/api/report?id=x",  // credentials
           "http://hub:8080/a/../api/report?id=x",    // dot segments
           "http://hub:8080/a/%2E%2e/api/report?id=x",
           "http://hub:8080/api/report?id=x#frag",     // fragment
           "http://hub:8080/api/report?id=a b",        // bytes libcurl rewrites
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
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "127.0.0.0/8"}}, "http://127.0.0.1:1/r", false},
      // The lower-case name wins where both are set, as libcurl reads them.
      {{{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "other"}, {"NO_PROXY", "hub"}}, "http://hub:1/r", false},
  };
  for (const auto& c : cases) {
    const ProxyEnvironment env(c.env);
    EXPECT_EQ(DirectTarget(c.url).has_value(), c.direct) << c.url << " " << c.env.begin()->first;
  }
}

}  // namespace
}  // namespace vantrel::httpclient
