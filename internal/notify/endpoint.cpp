/*
 * Checks a target URL and derives from it the address to post to and a normalised name. Scheme,
 * host and port are checked in that order, and the first failure returns a fixed message.
 */
#include "internal/notify/notify.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/text/text.hpp"

namespace vantrel::notify {

Result<Endpoint> ParseEndpoint(std::string_view url, Kind kind) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Fail("not a URL");
  const std::string scheme = text::Lower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return Fail("the scheme must be http or https");
  std::string host;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      host = parsed->host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      // The brackets keep the address's own colons apart from the port, as in [::1]:9093.
      host = "[" + parsed->host_ipv6_address().to_string() + "]";
      break;
    case boost::urls::host_type::name:
      host = text::Lower(parsed->encoded_host());
      break;
    case boost::urls::host_type::ipvfuture:
    case boost::urls::host_type::none:
      break;
  }
  if (host.empty()) return Fail("the URL names no host");
  std::uint16_t port = scheme == "https" ? 443 : 80;
  if (parsed->has_port()) {
    // port_number is 0 also when the digits do not fit 16 bits, so 0 and 70000 both fail here, as
    // does a colon with no digits after it.
    if (parsed->port().empty() || parsed->port_number() == 0) return Fail("the port must be from 1 to 65535");
    port = parsed->port_number();
  }

  Endpoint endpoint{.url = std::string(url), .name = scheme + "://" + host + ":" + std::to_string(port)};
  if (kind == Kind::Alertmanager) {
    boost::urls::url alerts(*parsed);
    // Trailing slashes go before the join, so /am/ becomes /am/api/v2/alerts.
    std::string path = alerts.path();
    while (path.ends_with('/')) path.pop_back();
    alerts.set_path(path + "/api/v2/alerts");
    alerts.remove_fragment();
    endpoint.url = std::string(alerts.buffer());
  }
  return endpoint;
}

}  // namespace vantrel::notify
