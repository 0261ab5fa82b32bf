/*
 * Checks which proxy ProxyConfig answers with by parsing made-up variable sets, so the process's
 * own environment plays no part. A config is asked through ProxyFor, by scheme and host or by
 * whole URL, and an empty answer means the request goes direct. The tables go from the order of
 * the proxy variables, to matching a host against no_proxy, to reading scheme and host out of a
 * URL. Proxy addresses are compared as text; nothing is connected to.
 */
#include "platform/httpclient/proxy.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <utility>

namespace vantrel::httpclient {
namespace {

using Variables = std::initializer_list<std::pair<const char*, const char*>>;

// Capturing the initializer_list copies a view of the pairs, not the pairs themselves. That is
// enough here, because they outlive the call to Parse and the config holds its answers in strings
// of its own.
ProxyConfig parse(Variables variables) {
  return ProxyConfig::Parse([variables](const char* name) -> const char* {
    for (const auto& [key, value] : variables) {
      if (std::strcmp(key, name) == 0) return value;
    }
    return nullptr;
  });
}

// The fallback runs for each scheme on its own: with https_proxy at a:1 and ALL_PROXY at c:1,
// https finds its own variable and gets a:1, while http finds none of its names set and ends at
// c:1.
TEST(ProxyConfigTest, TheSchemesVariableThenAllProxy) {
  const struct {
    Variables variables;
    const char* http;   // the proxy for http://hub
    const char* https;  // for https://hub
  } cases[] = {
      {{}, "", ""},
      {{{"http_proxy", "http://a:1"}}, "http://a:1", ""},
      {{{"HTTP_PROXY", "http://a:1"}}, "http://a:1", ""},
      {{{"http_proxy", "http://b:1"}, {"HTTP_PROXY", "http://a:1"}}, "http://b:1", ""},
      {{{"http_proxy", ""}, {"HTTP_PROXY", "http://a:1"}}, "http://a:1", ""},
      {{{"https_proxy", "http://a:1"}}, "", "http://a:1"},
      {{{"HTTPS_PROXY", "http://a:1"}}, "", "http://a:1"},
      {{{"https_proxy", "http://b:1"}, {"HTTPS_PROXY", "http://a:1"}}, "", "http://b:1"},
      {{{"all_proxy", "socks5://c:1"}}, "socks5://c:1", "socks5://c:1"},
      {{{"ALL_PROXY", "http://c:1"}}, "http://c:1", "http://c:1"},
      {{{"all_proxy", "http://b:1"}, {"ALL_PROXY", "http://a:1"}}, "http://b:1", "http://b:1"},
      {{{"all_proxy", ""}, {"ALL_PROXY", "http://a:1"}}, "http://a:1", "http://a:1"},
      {{{"HTTP_PROXY", "http://a:1"}, {"all_proxy", "http://c:1"}}, "http://a:1", "http://c:1"},
      {{{"https_proxy", "http://a:1"}, {"ALL_PROXY", "http://c:1"}}, "http://c:1", "http://a:1"},
      {{{"http_proxy", ""}, {"HTTP_PROXY", ""}, {"all_proxy", ""}, {"ALL_PROXY", ""}}, "", ""},
  };
  for (const auto& c : cases) {
    const ProxyConfig config = parse(c.variables);
    // The label names just the row's first variable, so rows can share one. The empty row needs
    // its own text, since begin() of an empty list must not be dereferenced.
    const std::string what = c.variables.size() == 0 ? "(none)" : c.variables.begin()->first;
    EXPECT_EQ(config.ProxyFor("http", "hub"), c.http) << what;
    EXPECT_EQ(config.ProxyFor("HTTPS", "hub"), c.https) << what;
    EXPECT_EQ(config.ProxyFor("http://hub:8080/api/report?id=x"), c.http) << what;
    EXPECT_EQ(config.ProxyFor("https://hub/"), c.https) << what;
    // Rows that set all_proxy expect this too: it stands in for http and https alone.
    EXPECT_EQ(config.ProxyFor("ftp", "hub"), "") << what;
  }
}

TEST(ProxyConfigTest, NoProxyListsTheHostsReachedDirectly) {
  const struct {
    const char* noProxy;
    const char* host;
    bool direct;
  } cases[] = {
      {"*", "hub", true},
      {"*", "10.0.0.1", true},
      {" *", "hub", false},  // "*" only as the whole value
      {"*,other", "hub", false},
      {"hub", "hub", true},
      {"HUB", "hub", true},
      {"hub", "hub.example", false},
      {"example.com", "example.com", true},
      {"example.com", "a.b.EXAMPLE.com", true},
      {".example.com", "a.example.com", true},
      {".example.com", "example.com", true},
      {"..example.com", "a.example.com", false},
      {"example.com.", "a.example.com", true},
      {"example.com", "a.example.com.", true},
      {"ample.com", "example.com", false},
      {"a.example.com", "example.com", false},
      {"*.example.com", "a.example.com", false},
      {"other, hub", "hub", true},
      {"other hub", "hub", true},
      {"other\thub", "hub", true},
      {"other ,, hub", "hub", true},
      {",hub,", "hub", true},
      {"other;hub", "hub", false},
      {"hub:8080", "hub", false},
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1:80", "10.0.0.1", false},
      {"0.0.1", "10.0.0.1", false},
      {".0.0.1", "10.0.0.1", false},
      {"10.0.0.1.", "10.0.0.1", false},
      {"10.0.0.0/8", "10.200.0.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.0/24", "10.1.3.1", false},
      {"10.1.2.3/32", "10.1.2.3", true},
      {"10.1.2.3/0", "10.9.9.9", false},  // libcurl reads /0 as the one address
      {"10.1.2.3/0", "10.1.2.3", true},
      {"10.0.0.0/33", "10.0.0.1", false},
      {"10.0.0.0/8x", "10.0.0.1", true},
      {"10.0.0.0/8", "10.0.0.1.", false},  // a trailing dot makes it a name
      {"10.0.0.1", "10.0.0.1.", true},
      {"127.0.0.1", "127.1", true},  // the other forms of an IPv4 address count as it
      {"127.0.0.0/8", "0x7f.0.0.1", true},
      {"127.0.0.1", "2130706433", true},
      {"hub", "10.0.0.1", false},
      {"::1", "::1", true},
      {"::1", "0:0::1", true},  // as libcurl names it: "::1"
      {"0:0::1", "::1", false},
      {"[::1]", "::1", false},
      {"::1/128", "::1", false},
      {"2001:db8::/32", "2001:db8::1", false},
      {"2001:DB8::1", "2001:db8::1", true},
      {"127.0.0.1", "::ffff:127.0.0.1", false},
  };
  for (const auto& c : cases) {
    const ProxyConfig config = parse({{"http_proxy", "http://p:1"}, {"no_proxy", c.noProxy}});
    EXPECT_EQ(config.ProxyFor("http", c.host), c.direct ? "" : "http://p:1")
        << "no_proxy=\"" << c.noProxy << "\" host " << c.host;
  }
}

// The two lists are not joined: a non-empty no_proxy hides NO_PROXY whole, and an empty one lets
// it take over.
TEST(ProxyConfigTest, NoProxyLowerCaseWinsAndCoversEveryScheme) {
  const ProxyConfig lower = parse({{"all_proxy", "http://p:1"}, {"no_proxy", "hub"}, {"NO_PROXY", "other"}});
  EXPECT_EQ(lower.ProxyFor("http", "hub"), "");
  EXPECT_EQ(lower.ProxyFor("https", "hub"), "");
  EXPECT_EQ(lower.ProxyFor("https", "other"), "http://p:1");
  const ProxyConfig upper = parse({{"all_proxy", "http://p:1"}, {"no_proxy", ""}, {"NO_PROXY", "other"}});
  EXPECT_EQ(upper.ProxyFor("http", "other"), "");
  EXPECT_EQ(upper.ProxyFor("http", "hub"), "http://p:1");
}

TEST(ProxyConfigTest, TheHostOfAURL) {
  const ProxyConfig config = parse(
      {{"http_proxy", "http://p:1"}, {"https_proxy", "http://s:1"}, {"no_proxy", "hub,10.0.0.0/8,::1"}});
  const struct {
    const char* url;
    const char* proxy;
  } cases[] = {
      {"http://hub:8080/api/report?id=x", ""},
      {"http://user:pw@HUB/", ""},
      {"https://hub./", ""},
      {"http://10.1.2.3:9/", ""},
      {"http://[::1]:8080/", ""},
      {"http://[0:0::1]/", ""},
      {"http://[::ffff:10.1.2.3]/", "http://p:1"},
      {"http://[fe80::1%25eth0]:8080/", "http://p:1"},
      {"https://other/", "http://s:1"},
      {"HTTP://hub/", ""},
      {"HTTPS://other/", "http://s:1"},
      // No URI, but the host still reads.
      {"http://hub:9000/a b", ""},
      {"http://user@10.0.0.1:9000/%zz", ""},
      {"http://other:9000/a b", "http://p:1"},
      {"http://hu b/", "http://p:1"},
      {"ftp://hub/", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config.ProxyFor(c.url), c.proxy) << c.url;
  }
}

}  // namespace
}  // namespace vantrel::httpclient
