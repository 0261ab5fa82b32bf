#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http/router.hpp"
#include "platform/timeutil/time.hpp"

// Sessions of the single operator account and the session check in front of the operator's
// pages. A session is named by a random token that the browser carries in the cookie
// CookieName; this component names the cookie and its lifetime and reads it, but never sets or
// clears it (the sign-in handlers do, from these constants).
//
// Beside the session check stand the defences of the browser routes (the sign-in page and the
// operator's pages), wrapped around them in this order: NoStore, RefuseCrossOrigin, then, for
// the pages behind the sign-in, the session check.
// The agents' own route has its check here too: RequireAgentToken, the bearer token in front of
// the report route.
namespace vantrel::auth {

// NoStore is a middleware that gives every answer of next "Cache-Control: no-store": these
// answers show the fleet or set the session, and must not stay in a browser's or proxy's cache.
http::Handler NoStore(http::Handler next);

// RefuseCrossOrigin is a middleware that refuses what a page of another origin (another site, or
// another port of this host) can make the operator's browser send. A request whose method is
// neither GET nor HEAD is answered 403 "cross-origin request refused" in the plain-text error
// form, and next does not run, when:
//  - its Sec-Fetch-Site is present and neither "same-origin" nor "none"; or, without one,
//  - its Origin is "null", or names a host and port (as written there; none when absent) other
//    than the request's Host header as received (letter case aside).
// A request with neither header (curl, scripts, the agent) passes, as do GET and HEAD. Each
// refusal logs WARN "Cross-origin request refused" with method, path, remoteAddr, fetchSite and
// origin (the last two cut to 64 bytes).
http::Handler RefuseCrossOrigin(http::Handler next);

// RefuseFraming sets the headers that forbid showing an HTML answer inside any other page's
// frame: Content-Security-Policy "frame-ancestors 'none'" and X-Frame-Options "DENY". Every
// HTML answer calls it before its header is written.
void RefuseFraming(http::HeaderMap& h);

// CookieName is the cookie that carries a session's token.
inline constexpr std::string_view CookieName = "session_token";
// SessionLifetime is how long a session lives after its sign-in; the cookie is given the same
// Max-Age, so a browser drops it when the server stops taking it.
inline constexpr timeutil::Duration SessionLifetime = std::chrono::hours(24);

// Session is one signed-in browser: live until ExpiresAt (SessionLifetime after login), refused
// from that very instant on.
struct Session {
  std::string Token;
  timeutil::Time ExpiresAt;
};

// ErrInvalidCredentials is what Login returns for a wrong user name or password.
Error ErrInvalidCredentials();

// RandomSource fills the span with cryptographically secure random bytes, or fails.
using RandomSource = std::function<Status(std::span<std::byte>)>;

// SystemRandom reads the kernel's CSPRNG through getrandom(2), retrying interrupted and short
// reads until the span is full.
Status SystemRandom(std::span<std::byte> out);

// Manager owns the session table. Safe for concurrent use: Validate shares the lock, Login and
// Logout hold it exclusively while they change the table and write their DEBUG line.
// Expired sessions are refused but stay in the table; only Logout removes a session.
// Token values are logged only as their first 8 characters followed by "...".
class Manager {
 public:
  struct Options {
    timeutil::Clock clock = timeutil::Time::Now;
    RandomSource random = SystemRandom;
  };

  static std::unique_ptr<Manager> New(std::string username, std::string password);
  static std::unique_ptr<Manager> New(std::string username, std::string password, Options options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Login checks the credentials (byte for byte, case-sensitive, in constant time) and opens a
  // new session. Fails with ErrInvalidCredentials, or with the random source's error when no
  // token could be made; nothing is stored then. Earlier sessions stay valid.
  [[nodiscard]] Result<std::string> Login(std::string_view username, std::string_view password);
  // Validate is true when token names a session whose ExpiresAt is still ahead.
  bool Validate(std::string_view token) const;
  // SignedIn is what the session check finds of the request's "session_token" cookie (true for
  // a live session), without its log lines: the server asks it of each request it sorts into
  // the answer pools, before the request reaches its handler.
  bool SignedIn(const http::Request& r) const;
  // Logout ends the session of token; an unknown token is no error.
  void Logout(std::string_view token);
  // ValidSessions counts the sessions whose ExpiresAt is still ahead; it writes no log line.
  std::size_t ValidSessions() const;

  // Middleware wraps next in the session check: a request without a live session in its
  // "session_token" cookie is answered 303 to "/login" (with RefuseFraming's headers when
  // the redirect is an HTML answer, for GET and HEAD) and next does not run. The Manager must
  // outlive the returned handler. Bind it as an http::Middleware with
  // std::bind_front(&Manager::Middleware, &manager).
  http::Handler Middleware(http::Handler next) const;

 private:
  Manager(std::string username, std::string password, Options options);
  Result<std::string> generateToken() const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// RequireAgentToken is the middleware in front of the report route when the server is started
// with -agent-token-file: a request passes only with the header "Authorization: Bearer TOKEN"
// (scheme in any case) carrying exactly token, compared in constant time. Any other request is
// answered 401 "unauthorized" in the plain-text error form with "WWW-Authenticate: Bearer",
// logged as WARN "Unauthorized stats report" with `agentID` (the query's id) and `remoteAddr`,
// and never reaches the handler, so nothing is stored. The token is never logged. The
// middleware holds no mutable state and may run on many connections at once.
http::Middleware RequireAgentToken(std::string token);

}  // namespace vantrel::auth
