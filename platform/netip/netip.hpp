#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

// IP addresses and address ranges, for the decisions the server makes about a peer: whether it
// is a proxy the operator trusts, and which client a sign-in attempt is counted against.
namespace vantrel::netip {

// Addr is one IPv4 or IPv6 address. An IPv4-mapped IPv6 address (::ffff:a.b.c.d, the form a
// dual-stack socket gives IPv4 peers) is read as the IPv4 address itself, so a peer is judged
// the same whichever socket took its connection.
class Addr {
 public:
  bool Is4() const { return is4_; }
  // Bits is 32 or 128.
  int Bits() const { return is4_ ? 32 : 128; }
  // Masked keeps the first bits bits (clamped to Bits()) and zeroes the rest.
  Addr Masked(int bits) const;
  // String is the usual text: dotted quad, or RFC 5952 for IPv6 ("2001:db8::1").
  std::string String() const;

  friend auto operator<=>(const Addr&, const Addr&) = default;

 private:
  friend std::optional<Addr> ParseAddr(std::string_view text);
  bool is4_ = true;
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 in the first 4
};

// ParseAddr reads a dotted quad (no leading zeros) or an IPv6 address as RFC 4291 writes it,
// with no brackets and no port; an IPv6 zone ("%eth0") is dropped. nullopt for anything else.
std::optional<Addr> ParseAddr(std::string_view text);

// ParseEndpointAddr reads the address of an endpoint as HTTP headers and peers write it:
// "ADDR", "[IPV6]", "IPV4:PORT" or "[IPV6]:PORT"; the port is not looked at.
std::optional<Addr> ParseEndpointAddr(std::string_view text);

// Prefix is a range of addresses of one family: the addresses whose first Bits bits are
// those of its address.
class Prefix {
 public:
  // Contains is false for an address of the other family: 0.0.0.0/0 holds every IPv4 address
  // and no IPv6 one.
  bool Contains(const Addr& a) const;
  std::string String() const;

 private:
  friend Result<Prefix> ParsePrefix(std::string_view text);
  Addr addr_;
  int bits_ = 0;
};

// ParsePrefix reads "ADDR" (that one address) or "ADDR/BITS" with BITS 0-32 for IPv4 and
// 0-128 for IPv6; bits past the length are ignored ("10.1.2.3/8" is 10.0.0.0/8). Errors read
// "not an IP address: TEXT", "bad prefix length: TEXT".
Result<Prefix> ParsePrefix(std::string_view text);

}  // namespace vantrel::netip
