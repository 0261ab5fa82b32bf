/*
 * Puts a bearer-token check in front of a handler. The factory takes the expected token once and
 * returns a middleware; each handler that it wraps compares the request's credential with that
 * token, then either calls the next handler or answers 401 itself.
 */
#include "internal/auth/auth.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "platform/http/answers.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace vantrel::auth {
namespace {

// bearerToken is the credential of an "Authorization: Bearer X" header, if the request has one.
std::optional<std::string_view> bearerToken(const http::Request& r) {
  const std::optional<std::string_view> value = r.HeaderValue("Authorization");
  if (!value) return std::nullopt;
  const std::size_t space = value->find(' ');
  if (space == std::string_view::npos || !text::EqualFold(value->substr(0, space), "Bearer")) {
    return std::nullopt;
  }
  std::string_view credential = value->substr(space);
  // With nothing but spaces left, the search returns npos; min caps it at the length, so the
  // credential becomes empty instead of being cut out of range.
  credential.remove_prefix(std::min(credential.find_first_not_of(' '), credential.size()));
  return credential;
}

}  // namespace

http::Middleware RequireAgentToken(std::string token) {
  // Shared and const, so copies of the middleware and its handlers use one string.
  auto expected = std::make_shared<const std::string>(std::move(token));
  return [expected](http::Handler next) -> http::Handler {
    return [expected, next = std::move(next)](http::Request& r, http::ResponseWriter& w) {
      const std::optional<std::string_view> given = bearerToken(r);
      if (!given || !text::ConstantTimeEqual(*given, *expected)) {
        log::Warn("Unauthorized stats report",
                  {{"agentID", r.Query().Get("id")}, {"remoteAddr", r.RemoteAddr()}});
        w.Headers().Set("WWW-Authenticate", "Bearer");
        http::PlainError(w, 401, "unauthorized");
        return;
      }
      next(r, w);
    };
  };
}

}  // namespace vantrel::auth
