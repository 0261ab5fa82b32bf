/*
 * Pins the statuses CheckFraming gives for a version, its Transfer-Encoding values and its Host
 * values, and the host strings ValidHost accepts. A status of 0 means the framing is accepted; 400
 * and 501 are refusals. The two CheckFraming tests each vary one list and keep the other
 * acceptable, so a wrong status points at the list under test.
 */
#include "platform/http/framing.hpp"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace vantrel::http {
namespace {

TEST(CheckFraming, TransferEncoding) {
  const struct {
    unsigned version;
    std::vector<std::string_view> codings;
    int status;
  } cases[] = {
      {11, {}, 0},
      {11, {"chunked"}, 0},
      {11, {"CHUNKED"}, 0},
      {11, {"xchunked"}, 400},
      {11, {"gzip"}, 400},
      {11, {"identity"}, 400},
      {11, {"chunked, identity"}, 400},
      {11, {"chunked, gzip"}, 400},
      {11, {"chunked, chunked"}, 400},
      {11, {"chunked", "chunked"}, 400},
      {11, {""}, 400},
      {11, {" , "}, 400},
      {11, {"gzip, chunked"}, 501},
      {11, {"gzip", "chunked"}, 501},
      {11, {"deflate ,chunked"}, 501},
      // HTTP/1.0 knows no transfer codings: the field's presence alone is a framing fault.
      {10, {}, 0},
      {10, {"chunked"}, 400},
      {10, {"Chunked"}, 400},
      {10, {""}, 400},
      {10, {"gzip, chunked"}, 400},
  };
  // One valid host for every case, because version 11 without a host is expected to give 400 by
  // itself and would hide the result for the codings.
  const std::vector<std::string_view> host = {"example.org"};
  for (const auto& c : cases) {
    EXPECT_EQ(CheckFraming(c.version, c.codings, host), c.status)
        << "version " << c.version << ": " << (c.codings.empty() ? "(none)" : c.codings[0]);
  }
}

TEST(CheckFraming, Host) {
  using Hosts = std::vector<std::string_view>;
  EXPECT_EQ(CheckFraming(11, {}, Hosts{}), 400);
  EXPECT_EQ(CheckFraming(10, {}, Hosts{}), 0);
  // Equal values are refused too: the repetition is the fault, not a disagreement between the
  // values.
  EXPECT_EQ(CheckFraming(11, {}, Hosts{"a", "a"}), 400);
  EXPECT_EQ(CheckFraming(10, {}, Hosts{"a", "b"}), 400);
  EXPECT_EQ(CheckFraming(11, {}, Hosts{"a b"}), 400);
  // A Host that is present but empty passes, unlike the absent one above.
  EXPECT_EQ(CheckFraming(11, {}, Hosts{""}), 0);
  EXPECT_EQ(CheckFraming(11, {}, Hosts{"127.0.0.1:8080"}), 0);
}

TEST(ValidHost, Forms) {
  for (const std::string_view ok :
       {"", "localhost", "monitor.example.org", "web_1.lan", "MONITOR:443", "127.0.0.1", "10.0.0.1:8080",
        "[::1]", "[::1]:8080", "[2001:db8::5]:1", "a:"}) {
    EXPECT_TRUE(ValidHost(ok)) << ok;
  }
  for (const std::string_view bad : {"a b", ":8080", "a:b", "a:123456", "[::1", "[zz::1]", "[::1]x",
                                     "[::1]:x", "a/b", "a@b", "a,b", "\"a\"", "a:80:80", "[v1.x]"}) {
    EXPECT_FALSE(ValidHost(bad)) << bad;
  }
}

}  // namespace
}  // namespace vantrel::http
