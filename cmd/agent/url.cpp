#include "cmd/agent/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>

namespace vantrel::agent {

std::string normalizeURL(std::string_view server) {
  std::string text(server);
  if (text.find("://") == std::string::npos) text.insert(0, "http://");

  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return text;
  // After an authority RFC 3986 allows only an empty path or one starting with "/"; this Boost
  // release accepts "http://hub:abc" as host "hub", empty port and path "abc", so such a text
  // is refused here, as it is not a URI.
  const std::string_view path = parsed->encoded_path();
  if (parsed->has_authority() && !path.empty() && path.front() != '/') return text;
  // A port given, even the default one, means the whole URL is meant as written.
  if (!parsed->port().empty()) return text;

  std::string out(parsed->scheme());
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  out.append("://");
  out.append(parsed->encoded_host());
  out.append(":8080");
  return out;
}

namespace {

bool isUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string escapeQueryValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (isUnreserved(c)) {
      out.push_back(c);
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

std::string reportURL(std::string_view serverURL, std::string_view agentID) {
  std::string url(serverURL);
  url.append("/api/report?id=");
  url.append(escapeQueryValue(agentID));
  return url;
}

}  // namespace vantrel::agent
