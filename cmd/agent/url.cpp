#include "cmd/agent/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "platform/text/text.hpp"

namespace vantrel::agent {

std::string normalizeURL(std::string_view server) {
  std::string given(server);
  if (given.find("://") == std::string::npos) given.insert(0, "http://");

  const auto parsed = boost::urls::parse_uri(given);
  if (!parsed) return given;
  // After an authority RFC 3986 allows only an empty path or one starting with "/"; this Boost
  // release accepts "http://hub:abc" as host "hub", empty port and path "abc", so such a text
  // is refused here, as it is not a URI.
  const std::string_view path = parsed->encoded_path();
  if (parsed->has_authority() && !path.empty() && path.front() != '/') return given;
  // A port given, even the default one, means the whole URL is meant as written.
  if (!parsed->port().empty()) return given;

  std::string out = text::Lower(parsed->scheme());
  out.append("://");
  out.append(parsed->encoded_host());
  out.append(":8080");
  return out;
}

std::string reportURL(std::string_view serverURL, std::string_view agentID) {
  std::string url(serverURL);
  url.append("/api/report?id=");
  text::AppendPercentEncoded(url, agentID, text::UnreservedBytes);
  return url;
}

}  // namespace vantrel::agent
