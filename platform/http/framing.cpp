/*
 * Decides from the version, Transfer-Encoding and Host values whether a request may be served.
 * CheckFraming runs its checks in order and returns the first failing status, so a bad coding list
 * is reported ahead of a bad Host. It works only on the views it is given and keeps no state.
 */
#include "platform/http/framing.hpp"

#include <arpa/inet.h>

#include <string>

#include "platform/text/text.hpp"

namespace vantrel::http {
namespace {

// Digits and dots are included, so IPv4 addresses pass as names without a check of their own.
bool hostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// transferStatus applies the coding rules to the codings of every Transfer-Encoding line.
int transferStatus(std::span<const std::string_view> values) {
  if (values.empty()) {
    return 0;
  }
  std::size_t codings = 0;
  std::size_t chunked = 0;
  bool lastChunked = false;
  for (std::string_view value : values) {
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      std::string_view element = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
      // A coding may carry parameters ("gzip;q=1"): they name the same coding.
      element = text::TrimSpaceTab(element.substr(0, element.find(';')));
      if (element.empty()) {
        continue;  // empty list elements count for nothing
      }
      ++codings;
      // Overwritten by each coding, so after the loops it describes the last one across all header
      // lines.
      lastChunked = text::EqualFold(element, "chunked");
      chunked += lastChunked;
    }
  }
  // "gzip" and "chunked, chunked" stop here with 400; "gzip, chunked" goes on and gets 501 for its
  // two codings. A header with only empty elements also ends here.
  if (!lastChunked || chunked > 1) {
    return 400;
  }
  return codings == 1 ? 0 : 501;
}

}  // namespace

bool ValidHost(std::string_view host) {
  if (host.empty()) {
    return true;
  }
  std::string_view name = host;
  std::string_view port;
  if (host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    // inet_pton needs a terminated string, which a view does not promise.
    const std::string literal(host.substr(1, close - 1));
    in6_addr address{};
    if (::inet_pton(AF_INET6, literal.c_str(), &address) != 1) {
      return false;
    }
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') {
      return false;
    }
    port = rest.empty() ? rest : rest.substr(1);
    name = {};
  } else {
    // An IPv6 address without brackets fails: "::1" leaves an empty name.
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
    }
    if (name.empty()) {
      return false;
    }
    for (const char c : name) {
      if (!hostNameChar(c)) {
        return false;
      }
    }
  }
  // An empty port passes, so "example.com:" is accepted.
  if (port.size() > 5) {
    return false;
  }
  for (const char c : port) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

int CheckFraming(unsigned version, std::span<const std::string_view> transferEncodings,
                 std::span<const std::string_view> hosts) {
  if (version < 11 && !transferEncodings.empty()) {
    return 400;
  }
  if (const int status = transferStatus(transferEncodings); status != 0) {
    return status;
  }
  if (hosts.size() > 1 || (hosts.empty() && version >= 11)) {
    return 400;
  }
  if (!hosts.empty() && !ValidHost(hosts.front())) {
    return 400;
  }
  return 0;
}

}  // namespace vantrel::http
