/*
 * Checks the proxy list parser, the choice of client address and the TLS detection on requests
 * built in memory with NewRequest, so no socket or server is involved. Most checks are tables of
 * inputs and expected results, run in a loop under SCOPED_TRACE so that a failure names its row. A
 * new case is usually just a new row.
 */
#include "platform/http/forwarded.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::http {
namespace {

// Errors are compared as whole texts, so a change of wording in the address parser shows up here.
// The trailing comma row expects a message that ends after the colon, because the entry it names
// is empty. The last row has two bad entries and expects only the first to be reported.
TEST(TrustedProxiesTest, ParsesListsAndRefusesTheFirstBadEntry) {
  const struct {
    std::string list, error;  // "" for accepted
  } cases[] = {
      {"", ""},
      {"127.0.0.1,::1", ""},
      {" 10.0.0.0/8 , 2001:db8::/32 ", ""},
      {"127.0.0.1,", "not an IP address: "},
      {"127.0.0.1,localhost", "not an IP address: localhost"},
      {"10.0.0.0/40,nope", "bad prefix length: 10.0.0.0/40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    const auto proxies = TrustedProxies::Parse(c.list);
    EXPECT_EQ(proxies ? "" : proxies.error().Message(), c.error);
  }
  EXPECT_TRUE(TrustedProxies::Parse("")->Empty());
  EXPECT_FALSE(TrustedProxies::Parse("::1")->Empty());
}

TEST(TrustedProxiesTest, ClientIsTheRightmostUntrustedForwardedEntry) {
  const auto proxies = TrustedProxies::Parse("127.0.0.1,::1,10.0.0.0/8");
  // The loop dereferences proxies, so a failed parse has to end the test here.
  ASSERT_TRUE(proxies.has_value());
  const struct {
    std::string peer;
    std::vector<std::string> forwardedFor;  // one X-Forwarded-For header each
    std::string client;
  } cases[] = {
      // A peer that is no trusted proxy is its own client, whatever it writes.
      {"198.51.100.9:5000", {"203.0.113.1"}, "198.51.100.9"},
      {"[2001:db8::9]:5000", {"203.0.113.1"}, "2001:db8::9"},
      // Through the proxy: the entry it appended, not what the client wrote before it.
      {"127.0.0.1:5000", {"203.0.113.1"}, "203.0.113.1"},
      {"127.0.0.1:5000", {"6.6.6.6, 203.0.113.1"}, "203.0.113.1"},
      {"127.0.0.1:5000", {"garbage, 203.0.113.1"}, "203.0.113.1"},
      {"[::1]:5000", {"2001:db8::5"}, "2001:db8::5"},
      {"[::ffff:127.0.0.1]:5000", {"203.0.113.1"}, "203.0.113.1"},
      // Trusted hops are passed over, across headers too, ports and brackets dropped.
      {"127.0.0.1:5000", {"203.0.113.1, 10.1.1.1", "10.2.2.2"}, "203.0.113.1"},
      {"127.0.0.1:5000", {"203.0.113.1:4711"}, "203.0.113.1"},
      {"127.0.0.1:5000", {"[2001:db8::5]:4711"}, "2001:db8::5"},
      {"127.0.0.1:5000", {"203.0.113.1,,  "}, "203.0.113.1"},
      // All trusted: the leftmost.
      {"127.0.0.1:5000", {"10.0.0.7, 10.0.0.8"}, "10.0.0.7"},
      // Missing, or unreadable before an untrusted entry: the peer.
      {"127.0.0.1:5000", {}, "127.0.0.1"},
      {"127.0.0.1:5000", {""}, "127.0.0.1"},
      {"127.0.0.1:5000", {"203.0.113.1, unknown"}, "127.0.0.1"},
      {"127.0.0.1:5000", {"203.0.113.1, 10.0.0.1 10.0.0.2"}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer + " " + ::testing::PrintToString(c.forwardedFor));
    std::vector<Request::Header> headers;
    // Each string becomes a header line of its own, which is how a row tests entries spread over
    // several lines.
    for (const auto& value : c.forwardedFor) {
      headers.emplace_back("X-Forwarded-For", value);
    }
    const Request r = NewRequest("POST", "/login", headers, {}, c.peer);
    EXPECT_EQ(proxies->ClientAddr(r), c.client);
  }
}

// With no ranges even a loopback peer is not believed, so its header is ignored. "pipe" does not
// parse as an address and comes back unchanged.
TEST(TrustedProxiesTest, WithoutProxiesEveryClientIsItsPeer) {
  const auto none = TrustedProxies::Parse("");
  ASSERT_TRUE(none.has_value());
  const Request r = NewRequest("POST", "/login", {{"X-Forwarded-For", "203.0.113.1"}}, {}, "127.0.0.1:5000");
  EXPECT_EQ(none->ClientAddr(r), "127.0.0.1");
  const Request odd = NewRequest("POST", "/login", {}, {}, "pipe");
  EXPECT_EQ(none->ClientAddr(odd), "pipe");
}

// The quoted rows pin that proto=https inside another parameter's value does not count, and that a
// comma inside or after quotes does not hide a later element. A bare "proto" has no value to
// match.
TEST(ForwardedTLSTest, BelievesEitherHeaderSayingHTTPS) {
  const struct {
    std::vector<Request::Header> headers;
    bool tls;
  } cases[] = {
      {{}, false},
      {{{"X-Forwarded-Proto", "https"}}, true},
      {{{"x-forwarded-proto", " HTTPS "}}, true},
      {{{"X-Forwarded-Proto", "http"}}, false},
      {{{"X-Forwarded-Proto", "httpsx"}}, false},
      {{{"X-Forwarded-Proto", "http"}, {"X-Forwarded-Proto", "https"}}, true},
      {{{"Forwarded", "for=192.0.2.60;proto=https;by=203.0.113.43"}}, true},
      {{{"Forwarded", "for=192.0.2.60;Proto=\"HTTPS\""}}, true},
      {{{"Forwarded", "for=\"[2001:db8::1]:4711\", for=10.0.0.1;proto=https"}}, true},
      {{{"Forwarded", "for=192.0.2.60;proto=http"}}, false},
      {{{"Forwarded", "for=\"proto=https\""}}, false},
      {{{"Forwarded", "by=\"a;proto=https\";proto=http"}}, false},
      {{{"Forwarded", "proto"}}, false},
      {{{"Forwarded", "proto=\"https"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.headers));
    EXPECT_EQ(ForwardedTLS(NewRequest("POST", "/login", c.headers)), c.tls);
  }
}

}  // namespace
}  // namespace vantrel::http
