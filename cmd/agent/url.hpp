#pragma once

#include <string>
#include <string_view>

namespace vantrel::agent {

// normalizeURL settles the server's base URL from the -server value; it never fails.
//  - Without "://" the text gets "http://" in front.
//  - A text that does not parse as an RFC 3986 URI, or that names a port, is used as it is,
//    path and all ("hub:9000" → "http://hub:9000", "http://hub:9000/base/" unchanged).
//  - Otherwise the result is the lower-cased scheme, "://", the host (an IPv6 literal keeps its
//    brackets) and ":8080"; user information, path, query and fragment are dropped
//    ("HTTP://Hub/base/" → "http://Hub:8080").
std::string normalizeURL(std::string_view server);

// reportURL is serverURL + "/api/report?id=" + the agent ID with every byte outside RFC 3986's
// unreserved set (ALPHA DIGIT "-" "." "_" "~") written as %XX in upper-case hex, so that a
// form-data decoder gives back exactly the ID ("web#1 +" → "web%231%20%2B"). serverURL is used
// as it is, so a trailing "/" gives "//api".
std::string reportURL(std::string_view serverURL, std::string_view agentID);

}  // namespace vantrel::agent
