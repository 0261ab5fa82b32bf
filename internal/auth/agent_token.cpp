#include "internal/auth/auth.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "platform/http/answers.hpp"
#include "platform/log/log.hpp"

namespace vantrel::auth {
namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// bearerToken is the credential of an "Authorization: Bearer X" header, if the request has one.
std::optional<std::string_view> bearerToken(const http::Request& r) {
  const std::optional<std::string_view> value = r.HeaderValue("Authorization");
  if (!value) return std::nullopt;
  const std::size_t space = value->find(' ');
  if (space == std::string_view::npos || !equalsIgnoreCase(value->substr(0, space), "Bearer")) {
    return std::nullopt;
  }
  std::string_view credential = value->substr(space);
  credential.remove_prefix(std::min(credential.find_first_not_of(' '), credential.size()));
  return credential;
}

}  // namespace

bool TokensEqual(std::string_view given, std::string_view expected) {
  // Every byte of expected is visited whatever given holds, so the time taken tells nothing
  // about how much of a guess was right.
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0;
}

http::Middleware RequireAgentToken(std::string token) {
  auto expected = std::make_shared<const std::string>(std::move(token));
  return [expected](http::Handler next) -> http::Handler {
    return [expected, next = std::move(next)](http::Request& r, http::ResponseWriter& w) {
      const std::optional<std::string_view> given = bearerToken(r);
      if (!given || !TokensEqual(*given, *expected)) {
        log::Warn("Unauthorized stats report",
                  {{"agentID", r.Query().Get("id")}, {"remoteAddr", r.RemoteAddr()}});
        w.Headers().Set("WWW-Authenticate", "Bearer");
        http::Error(w, 401, "unauthorized");
        return;
      }
      next(r, w);
    };
  };
}

}  // namespace vantrel::auth
