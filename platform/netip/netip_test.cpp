/*
 * Checks parsing, ranges and masking with tables of text and expected results. Addresses are
 * compared in their written form, so the parsing tests exercise Addr::String as well. In the loops
 * SCOPED_TRACE names the row that failed, and ASSERT_TRUE ends the test before an empty result is
 * dereferenced.
 */
#include "platform/netip/netip.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::netip {
namespace {

TEST(ParseAddrTest, ReadsBothFamiliesAndWritesThemBack) {
  // shown differs from text where reading loses something: letter case, zero groups, the mapped
  // form or the zone.
  const struct {
    std::string text, shown;
    bool is4;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7", true},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", false},
      {"::1", "::1", false},
      {"::ffff:192.0.2.1", "192.0.2.1", true},  // a dual-stack socket's IPv4 peer
      {"fe80::1%eth0", "fe80::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto a = ParseAddr(c.text);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->String(), c.shown);
    EXPECT_EQ(a->Is4(), c.is4);
  }
}

TEST(ParseAddrTest, RefusesWhatIsNoAddress) {
  const std::vector<std::string> texts = {"",         "localhost",          "1.2.3", "1.2.3.256",
                                          "01.2.3.4", "1.2.3.4 ",           "[::1]", "1.2.3.4:80",
                                          "::g",      std::string(100, '1')};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseAddr(text).has_value());
  }
}

TEST(ParseEndpointAddrTest, DropsBracketsAndPort) {
  const struct {
    std::string text, shown;  // "" for refused
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"192.0.2.1:4711", "192.0.2.1"},
      {"[2001:db8::2]:443", "2001:db8::2"},
      {"[2001:db8::2]", "2001:db8::2"},
      {"2001:db8::2", "2001:db8::2"},
      {"[192.0.2.1]:80", ""},
      {"[::ffff:192.0.2.1]:80", "192.0.2.1"},
      {"[::1]x", ""},
      {"[::1", ""},
      {"unknown", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto a = ParseEndpointAddr(c.text);
    EXPECT_EQ(a ? a->String() : "", c.shown);
  }
}

TEST(PrefixTest, ContainsOnlyItsOwnFamilyAndBits) {
  const struct {
    std::string prefix, addr;
    bool in;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // bits past the length ignored
      {"0.0.0.0/0", "198.51.100.1", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "192.0.2.1", false},
      {"::ffff:192.0.2.0", "192.0.2.0", true},
      {"2001:db8:1::/48", "2001:db8:1:ffff::9", true},
      {"2001:db8:1::/48", "2001:db8:2::1", false},
      {"2001:db8::/127", "2001:db8::1", true},
      {"::1", "::1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + " " + c.addr);
    const auto p = ParsePrefix(c.prefix);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    const auto a = ParseAddr(c.addr);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(p->Contains(*a), c.in);
  }
}

TEST(PrefixTest, RefusesBadRangesWithTheirText) {
  const struct {
    std::string text, message;
  } cases[] = {
      {"", "not an IP address: "},
      {"proxy.example", "not an IP address: proxy.example"},
      {"fe80::1%eth0", "not an IP address: fe80::1%eth0"},
      {"10.0.0.0/33", "bad prefix length: 10.0.0.0/33"},
      {"::/129", "bad prefix length: ::/129"},
      {"10.0.0.0/", "bad prefix length: 10.0.0.0/"},
      {"10.0.0.0/-1", "bad prefix length: 10.0.0.0/-1"},
      {"10.0.0.0/08", "bad prefix length: 10.0.0.0/08"},
      {"10.0.0.0/8/8", "bad prefix length: 10.0.0.0/8/8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto p = ParsePrefix(c.text);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Message(), c.message);
  }
}

TEST(AddrTest, MaskedKeepsTheLeadingBits) {
  EXPECT_EQ(ParseAddr("2001:db8:1:2:3:4:5:6")->Masked(64).String(), "2001:db8:1:2::");
  // The fourth group, 0x0002, covers bits 48 to 63. Sixty bits keep only its upper 12, so the 2 is
  // lost.
  EXPECT_EQ(ParseAddr("2001:db8:1:2:3:4:5:6")->Masked(60).String(), "2001:db8:1::");
  // 25 bits leave one bit of the last byte: 255 & 0x80 = 128.
  EXPECT_EQ(ParseAddr("192.0.2.255")->Masked(25).String(), "192.0.2.128");
}

}  // namespace
}  // namespace vantrel::netip
