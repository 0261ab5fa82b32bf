/*
 * Turns text into addresses and ranges, writes them back, and tests whether a range holds an
 * address. ParseEndpointAddr and ParsePrefix cut away brackets, port or prefix length and leave
 * the address itself to ParseAddr. An IPv4 address keeps the twelve bytes after its own four at
 * zero, since the defaulted comparison looks at all sixteen. Prefix::Contains depends on
 * ParsePrefix storing its address already masked.
 */
#include "platform/netip/netip.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace vantrel::netip {
namespace {

// v4MappedPrefix is the first 12 bytes of ::ffff:a.b.c.d.
constexpr std::array<std::uint8_t, 12> v4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

Addr Addr::Masked(int bits) const {
  Addr out = *this;
  bits = std::clamp(bits, 0, Bits());
  for (int i = 0; i < 16; ++i) {
    // keep is how many leading bits of byte i survive. With bits = 60, bytes 0 to 6 keep 8, byte 7
    // keeps 60 - 56 = 4 (mask 0xf0) and later ones keep none.
    const int keep = std::clamp(bits - 8 * i, 0, 8);
    out.bytes_[i] &= static_cast<std::uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  return out;
}

std::string Addr::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (::inet_ntop(is4_ ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf) == nullptr) {
    return {};  // cannot happen: the buffer holds every address
  }
  return buf;
}

std::optional<Addr> ParseAddr(std::string_view text) {
  // inet_pton wants a terminated string; no address text is longer than this.
  char buf[INET6_ADDRSTRLEN + 1];
  Addr out;
  if (text.find(':') == std::string_view::npos) {
    if (text.size() >= sizeof buf) {
      return std::nullopt;
    }
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    if (::inet_pton(AF_INET, buf, out.bytes_.data()) != 1) {
      return std::nullopt;
    }
    return out;
  }
  // The zone goes before the length check, so a long interface name does not count against the
  // buffer.
  if (const std::size_t zone = text.find('%'); zone != std::string_view::npos) {
    text = text.substr(0, zone);
  }
  if (text.size() >= sizeof buf) {
    return std::nullopt;
  }
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  if (::inet_pton(AF_INET6, buf, out.bytes_.data()) != 1) {
    return std::nullopt;
  }
  if (std::equal(v4MappedPrefix.begin(), v4MappedPrefix.end(), out.bytes_.begin())) {
    std::memmove(out.bytes_.data(), out.bytes_.data() + 12, 4);
    std::fill(out.bytes_.begin() + 4, out.bytes_.end(), 0);
    return out;
  }
  out.is4_ = false;
  return out;
}

std::optional<Addr> ParseEndpointAddr(std::string_view text) {
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) {
      return std::nullopt;
    }
    // IPv6 text only, though it may be an IPv4-mapped address.
    const std::string_view inner = text.substr(1, close - 1);
    return inner.find(':') != std::string_view::npos ? ParseAddr(inner) : std::nullopt;
  }
  // One colon is IPv4 and a port; more are a bare IPv6 address.
  if (const std::size_t colon = text.find(':');
      colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    // Even the shortest IPv6 text, "::", has two colons, so a single one can only set off a port.
    auto a = ParseAddr(text.substr(0, colon));
    return a && a->Is4() ? a : std::nullopt;
  }
  return ParseAddr(text);
}

bool Prefix::Contains(const Addr& a) const { return a.Is4() == addr_.Is4() && a.Masked(bits_) == addr_; }

std::string Prefix::String() const { return addr_.String() + "/" + std::to_string(bits_); }

Result<Prefix> ParsePrefix(std::string_view text) {
  const std::size_t slash = text.find('/');
  const std::string_view addrText = text.substr(0, slash);
  const std::optional<Addr> a = ParseAddr(addrText);
  // ParseAddr drops a zone silently, so the text itself is searched for one.
  if (!a || addrText.find('%') != std::string_view::npos) {
    return Fail("not an IP address: " + std::string(text));
  }
  Prefix out;
  out.bits_ = a->Bits();
  if (slash != std::string_view::npos) {
    const std::string_view bitsText = text.substr(slash + 1);
    int bits = -1;
    const auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
    // from_chars stops at the first character it cannot use, so the end check refuses "8/8". It
    // reads "08" and "-1" without error; the later tests turn those away.
    if (ec != std::errc() || end != bitsText.data() + bitsText.size() || bitsText.empty() ||
        (bitsText.size() > 1 && bitsText.front() == '0') || bits < 0 || bits > a->Bits()) {
      return Fail("bad prefix length: " + std::string(text));
    }
    out.bits_ = bits;
  }
  out.addr_ = a->Masked(out.bits_);
  return out;
}

}  // namespace vantrel::netip
