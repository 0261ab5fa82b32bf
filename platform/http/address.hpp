#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace vantrel::http {

struct HostPort {
  std::string Host;  // without brackets: "::1", "" for every interface
  std::string Port;  // as written: "8080", "http", "" (any free port)
};

// SplitHostPort splits "host:port" at the last colon; an IPv6 host is written in brackets
// ("[::1]:80"). Errors read "address X: too many colons in address", "address X: missing port
// in address", "address X: missing ']' in address", "address X: unexpected '[' in address".
Result<HostPort> SplitHostPort(std::string_view addr);

}  // namespace vantrel::http
