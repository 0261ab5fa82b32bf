#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vantrel::httpclient {

// ProxyConfig says which proxy, if any, a request goes through. It is read once from the proxy
// variables, and the Poster hands its answer to libcurl for every transfer, so that no libcurl
// release can change where a report goes. The rules:
//  - An "http" URL goes through http_proxy, else HTTP_PROXY; an "https" URL through
//    https_proxy, else HTTPS_PROXY; either, when its own variable is unset, through all_proxy,
//    else ALL_PROXY. The lower-case name wins where both are set; a variable set to the empty
//    text counts as unset. Any other scheme goes direct.
//  - no_proxy, else NO_PROXY, names the hosts that are reached directly whatever the scheme.
//    "*" as the whole value means every host. Otherwise the value is a list of entries
//    separated by commas, spaces or tabs, and an entry matches
//      a name: the name itself and every name below it ("example.com" and ".example.com" both
//        match "example.com" and "hub.example.com", not "myexample.com"), letter case aside
//        and one trailing dot aside on either side;
//      an IPv4 address: that address, or with "/BITS" every address that shares its first BITS
//        bits ("10.0.0.0/8"; BITS are the leading digits after the slash, 0 or 32 meaning the
//        one address and more than 32 none);
//      an IPv6 address: only the same text as the address in its shortest form ("::1", not
//        "0::1" nor "[::1]"), and no range.
//    The request's port is no part of the match, and an entry with a port ("hub:8080") matches
//    nothing.
// These are the rules of libcurl 7.88 (Debian 12), HTTP_PROXY aside: libcurl ignores that name,
// which a CGI program receives from a request header; neither of our programs is one.
class ProxyConfig {
 public:
  // Lookup gives the value of a variable, or nullptr when it is unset.
  using Lookup = std::function<const char*(const char* name)>;

  static ProxyConfig Parse(const Lookup& lookup);
  // FromEnvironment is Parse of this process's environment.
  static ProxyConfig FromEnvironment();

  // ProxyFor is the proxy URL for a request to host (a name, or an IP address without
  // brackets) over scheme (in any letter case), or "" when the request goes direct.
  const std::string& ProxyFor(std::string_view scheme, std::string_view host) const;
  // ProxyFor(url) is the same for url's scheme and host. Where url is no URI, its host is read
  // from between "://" and the path (RFC 3986's authority); a host that cannot be read at all
  // is one that no entry matches but "*".
  const std::string& ProxyFor(std::string_view url) const;

 private:
  bool exempts(std::string_view host) const;

  std::string http_;     // the proxy for "http", or empty
  std::string https_;    // the proxy for "https", or empty
  std::string noProxy_;  // the no_proxy list as given
};

}  // namespace vantrel::httpclient
