/*
 * Splits an address at its last colon after checking that the brackets and colons around the host
 * leave only one way to read it, and reports anything else with the address in the message.
 */
#include "platform/http/address.hpp"

namespace vantrel::http {
namespace {

std::unexpected<Error> addressError(std::string_view addr, std::string_view why) {
  std::string text = "address ";
  text.append(addr).append(": ").append(why);
  return Fail(std::move(text));
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view addr) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return addressError(addr, "missing port in address");
  }
  std::string_view host;
  std::size_t hostStart = 0;  // where a stray '[' is looked for
  std::size_t hostEnd = 0;    // where a stray ']' is looked for
  // Cannot be empty here: a colon was found.
  if (addr.front() == '[') {
    const std::size_t close = addr.find(']');
    if (close == std::string_view::npos) {
      return addressError(addr, "missing ']' in address");
    }
    if (close + 1 == addr.size()) {
      return addressError(addr, "missing port in address");
    }
    // The last colon must directly follow the bracket. In "[::1]::80" another colon does, in
    // "[::1]x:80" an "x", hence the two messages.
    if (close + 1 != colon) {
      return addressError(addr,
                          addr[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = addr.substr(1, close - 1);
    // Both searches below skip the host's own pair of brackets.
    hostStart = 1;
    hostEnd = close + 1;
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return addressError(addr, "too many colons in address");
    }
  }
  if (addr.find('[', hostStart) != std::string_view::npos) {
    return addressError(addr, "unexpected '[' in address");
  }
  if (addr.find(']', hostEnd) != std::string_view::npos) {
    return addressError(addr, "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(addr.substr(colon + 1))};
}

}  // namespace vantrel::http
