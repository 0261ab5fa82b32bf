/*
 * Works out, from a request's peer address and headers, which client it stands for and whether
 * that client used TLS. TrustedProxies::Parse fills the ranges once; ClientAddr tests the peer
 * against them before it looks at a header, then walks the forwarded entries backwards.
 * ForwardedTLS uses no ranges: it tries X-Forwarded-Proto through the shared list splitter, then
 * Forwarded through a scanner of its own that understands quotes.
 */
#include "platform/http/forwarded.hpp"

#include <optional>

#include "platform/text/text.hpp"

namespace vantrel::http {
namespace {

// eachListEntry calls fn with every non-empty, trimmed entry of the comma-separated values of
// the headers named name, in order.
template <typename Fn>
void eachListEntry(const Request& r, std::string_view name, Fn&& fn) {
  for (const auto& [key, value] : r.Headers()) {
    if (!text::EqualFold(key, name)) {
      continue;
    }
    // ClientAddr keeps the entries after this loop, and they are views, so the header text must
    // outlive them.
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view entry = text::TrimSpaceTab(rest.substr(0, comma));
      if (!entry.empty()) {
        fn(entry);
      }
      // The last entry has no comma: npos + 1 would wrap to 0 and start the same text again
      // without end.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
}

std::string peerAddr(const Request& r) {
  const std::optional<netip::Addr> peer = netip::ParseEndpointAddr(r.RemoteAddr());
  return peer ? peer->String() : std::string(r.RemoteAddr());
}

// forwardedProtoIsHTTPS tells whether one Forwarded header value (RFC 7239: elements split by
// ",", pairs by ";", values tokens or quoted strings) holds proto=https in some element.
bool forwardedProtoIsHTTPS(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size()) {
    // One pair: its name up to "=", then a token or a quoted string.
    const std::size_t nameStart = i;
    while (i < value.size() && value[i] != '=' && value[i] != ';' && value[i] != ',') {
      ++i;
    }
    const std::string_view name = text::TrimSpaceTab(value.substr(nameStart, i - nameStart));
    std::string pairValue;
    if (i < value.size() && value[i] == '=') {
      ++i;
      while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) {
        ++i;
      }
      // Separators inside quotes belong to the value: by="a;proto=https";proto=http gives by the
      // whole quoted text, and only the real proto=http is compared. A backslash takes the next
      // character literally, so an escaped quote does not end the string.
      if (i < value.size() && value[i] == '"') {
        for (++i; i < value.size() && value[i] != '"'; ++i) {
          if (value[i] == '\\' && i + 1 < value.size()) {
            ++i;
          }
          pairValue.push_back(value[i]);
        }
        if (i < value.size()) {
          ++i;  // the closing quote
        }
      }
      const std::size_t tokenStart = i;
      while (i < value.size() && value[i] != ';' && value[i] != ',') {
        ++i;
      }
      pairValue.append(text::TrimSpaceTab(value.substr(tokenStart, i - tokenStart)));
    }
    if (text::EqualFold(name, "proto") && text::EqualFold(pairValue, "https")) {
      return true;
    }
    // Also steps past the end after the last pair, which ends the loop.
    ++i;  // the ";" or "," that ended the pair
  }
  return false;
}

}  // namespace

Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies out;
  if (text::TrimSpaceTab(list).empty()) {
    return out;
  }
  std::string_view rest = list;
  for (;;) {
    const std::size_t comma = rest.find(',');
    Result<netip::Prefix> range = netip::ParsePrefix(text::TrimSpaceTab(rest.substr(0, comma)));
    if (!range) {
      return Fail(range.error());
    }
    out.ranges_.push_back(*range);
    if (comma == std::string_view::npos) {
      return out;
    }
    rest = rest.substr(comma + 1);
  }
}

bool TrustedProxies::Contains(const netip::Addr& a) const {
  for (const netip::Prefix& range : ranges_) {
    if (range.Contains(a)) {
      return true;
    }
  }
  return false;
}

std::string TrustedProxies::ClientAddr(const Request& r) const {
  const std::optional<netip::Addr> peer = netip::ParseEndpointAddr(r.RemoteAddr());
  if (!peer || !Contains(*peer)) {
    return peerAddr(r);
  }
  std::vector<std::string_view> entries;
  eachListEntry(r, "X-Forwarded-For", [&entries](std::string_view entry) { entries.push_back(entry); });
  std::optional<netip::Addr> client;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    client = netip::ParseEndpointAddr(*it);
    if (!client) {
      return peer->String();
    }
    if (!Contains(*client)) {
      break;
    }
  }
  // Without a break, client holds the leftmost entry; it is unset only when there were no entries.
  return client ? client->String() : peer->String();
}

bool ForwardedTLS(const Request& r) {
  bool https = false;
  eachListEntry(r, "X-Forwarded-Proto",
                [&https](std::string_view entry) { https = https || text::EqualFold(entry, "https"); });
  if (https) {
    return true;
  }
  // Each value goes in whole, since splitting at commas first could cut a quoted string in two.
  for (const auto& [key, value] : r.Headers()) {
    if (text::EqualFold(key, "Forwarded") && forwardedProtoIsHTTPS(value)) {
      return true;
    }
  }
  return false;
}

}  // namespace vantrel::http
