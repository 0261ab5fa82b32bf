/*
 * Runs tables of addresses through SplitHostPort, one of accepted forms with the host and port
 * they give, one of malformed forms with the exact error text.
 */
#include "platform/http/address.hpp"

#include <gtest/gtest.h>

namespace vantrel::http {
namespace {

TEST(SplitHostPortTest, AcceptsHostsAndBracketedIPv6) {
  // The port is not interpreted: a service name and an empty port both pass, and an empty host
  // does too.
  const struct {
    std::string addr, host, port;
  } cases[] = {
      {"0.0.0.0:8080", "0.0.0.0", "8080"},
      {":8080", "", "8080"},
      {"localhost:http", "localhost", "http"},
      {"[::1]:0", "::1", "0"},
      {"[::]:80", "::", "80"},
      {"127.0.0.1:", "127.0.0.1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto hp = SplitHostPort(c.addr);
    ASSERT_TRUE(hp.has_value()) << hp.error().Message();
    EXPECT_EQ(hp->Host, c.host);
    EXPECT_EQ(hp->Port, c.port);
  }
}

TEST(SplitHostPortTest, RejectsMalformedAddresses) {
  // "::1:8080" is refused because without brackets the split would be a guess. "[::1]" does
  // contain colons, but only inside the brackets, so its port is missing.
  const struct {
    std::string addr, message;
  } cases[] = {
      {"::1:8080", "address ::1:8080: too many colons in address"},
      {"localhost", "address localhost: missing port in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]x:80", "address [::1]x:80: missing port in address"},
      {"[::1]::80", "address [::1]::80: too many colons in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto hp = SplitHostPort(c.addr);
    ASSERT_FALSE(hp.has_value());
    EXPECT_EQ(hp.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace vantrel::http
