#include "platform/httpclient/proxy.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "platform/netip/netip.hpp"
#include "platform/text/text.hpp"

namespace vantrel::httpclient {

namespace {

// first is the value of the first of names that is set and not empty, or "".
std::string first(const ProxyConfig::Lookup& lookup, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = lookup(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

// ipv4 reads an entry's address: a dotted quad, nullopt for anything else.
std::optional<netip::Addr> ipv4(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return std::nullopt;
  return netip::ParseAddr(text);
}

// hostIPv4 reads a host as an IPv4 address in any of the forms that libcurl's URL parser and
// the C library's resolver both take for one ("127.1", "0x7f.0.0.1", "2130706433"), so that
// an entry "127.0.0.1" exempts them as it does for libcurl.
std::optional<netip::Addr> hostIPv4(std::string_view host) {
  if (host.empty() || host.size() > 64 || host.find_first_of(": \t") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string terminated(host);
  in_addr address{};
  char dotted[INET_ADDRSTRLEN];
  if (::inet_aton(terminated.c_str(), &address) == 0 ||
      ::inet_ntop(AF_INET, &address, dotted, sizeof dotted) == nullptr) {
    return std::nullopt;
  }
  return netip::ParseAddr(dotted);
}

// prefixBits reads BITS of "ADDRESS/BITS" the way libcurl does (atoi): its leading digits, 0
// for none; 0 and 32 both mean the one address, more than 32 (or too many digits) nothing.
int prefixBits(std::string_view text) {
  int bits = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    bits = bits * 10 + (c - '0');
    if (bits > 32) return 33;
  }
  return bits == 0 ? 32 : bits;
}

bool entryMatchesAddress(std::string_view entry, const netip::Addr& host) {
  const std::size_t slash = entry.find('/');
  const std::optional<netip::Addr> address = ipv4(entry.substr(0, slash));
  if (!address) return false;
  const int bits = slash == std::string_view::npos ? 32 : prefixBits(entry.substr(slash + 1));
  return bits <= 32 && address->Masked(bits) == host.Masked(bits);
}

// shortestIPv6 is an IPv6 host written as inet_ntop writes it, where that is shorter: how
// libcurl names the host it compares ("0::1" is "::1").
std::string_view shortestIPv6(std::string_view host, char (&buffer)[INET6_ADDRSTRLEN]) {
  if (host.find(':') == std::string_view::npos || host.size() >= INET6_ADDRSTRLEN) return host;
  const std::string terminated(host);
  in6_addr address{};
  if (::inet_pton(AF_INET6, terminated.c_str(), &address) != 1 ||
      ::inet_ntop(AF_INET6, &address, buffer, sizeof buffer) == nullptr ||
      std::strlen(buffer) >= host.size()) {
    return host;
  }
  return buffer;
}

// entryMatchesName: the name itself, or one below it at a dot.
bool entryMatchesName(std::string_view entry, std::string_view name) {
  if (entry.ends_with('.')) entry.remove_suffix(1);
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.empty() || entry.size() > name.size()) return false;
  if (entry.size() == name.size()) return text::EqualFold(entry, name);
  return name[name.size() - entry.size() - 1] == '.' &&
         text::EqualFold(name.substr(name.size() - entry.size()), entry);
}

// hostOf is url's host as ProxyFor takes it: an IP address without brackets.
std::string hostOf(std::string_view url) {
  if (const auto parsed = boost::urls::parse_uri(url)) {
    switch (parsed->host_type()) {
      case boost::urls::host_type::ipv4:
        return parsed->host_ipv4_address().to_string();
      case boost::urls::host_type::ipv6:
        return std::string(parsed->encoded_host_address());
      default:
        return std::string(parsed->encoded_host());
    }
  }
  const std::size_t start = url.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view rest = url.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const auto authority = boost::urls::parse_authority(rest);
  if (!authority) return {};
  switch (authority->host_type()) {
    case boost::urls::host_type::ipv4:
      return authority->host_ipv4_address().to_string();
    case boost::urls::host_type::ipv6:
      return std::string(authority->encoded_host_address());
    default:
      return std::string(authority->encoded_host());
  }
}

std::string_view schemeOf(std::string_view url) {
  const std::size_t colon = url.find(':');
  return colon == std::string_view::npos ? std::string_view() : url.substr(0, colon);
}

}  // namespace

ProxyConfig ProxyConfig::Parse(const Lookup& lookup) {
  ProxyConfig config;
  config.http_ = first(lookup, {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
  config.https_ = first(lookup, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  config.noProxy_ = first(lookup, {"no_proxy", "NO_PROXY"});
  return config;
}

ProxyConfig ProxyConfig::FromEnvironment() {
  return Parse([](const char* name) { return std::getenv(name); });
}

bool ProxyConfig::exempts(std::string_view host) const {
  if (noProxy_ == "*") return true;
  const std::optional<netip::Addr> address = hostIPv4(host);
  char buffer[INET6_ADDRSTRLEN];
  host = shortestIPv6(host, buffer);
  if (!address && host.ends_with('.')) host.remove_suffix(1);
  std::string_view list = noProxy_;
  while (!list.empty()) {
    const std::size_t end = std::min(list.find_first_of(", \t"), list.size());
    const std::string_view entry = list.substr(0, end);
    list.remove_prefix(std::min(end + 1, list.size()));
    if (entry.empty()) continue;
    if (address ? entryMatchesAddress(entry, *address) : entryMatchesName(entry, host)) {
      return true;
    }
  }
  return false;
}

const std::string& ProxyConfig::ProxyFor(std::string_view scheme, std::string_view host) const {
  static const std::string none;
  const std::string* proxy = text::EqualFold(scheme, "http")    ? &http_
                             : text::EqualFold(scheme, "https") ? &https_
                                                                : &none;
  if (proxy->empty() || exempts(host)) return none;
  return *proxy;
}

const std::string& ProxyConfig::ProxyFor(std::string_view url) const {
  return ProxyFor(schemeOf(url), hostOf(url));
}

}  // namespace vantrel::httpclient
