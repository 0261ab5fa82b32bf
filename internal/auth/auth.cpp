/*
 * Keeps operator sessions in memory and wraps handlers in the checks for browser routes. Login
 * compares the credentials, draws a random token and stores it with an expiry; later requests
 * present that token in a cookie, which is looked up under a shared lock and compared with the
 * clock. The middlewares each return a handler that either answers the request itself or passes it
 * on to next.
 */
#include "internal/auth/auth.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <utility>

#include "platform/http/answers.hpp"
#include "platform/log/log.hpp"
#include "platform/sync/mutex.hpp"
#include "platform/text/text.hpp"

namespace vantrel::auth {
namespace {

// 16 bytes are 128 random bits, written as 32 hex characters.
constexpr std::size_t tokenBytes = 16;

// logToken is the only form in which a token may reach the log.
std::string logToken(std::string_view token) {
  if (token.size() < 8) {
    return std::string(token);
  }
  std::string out(token.substr(0, 8));
  out += "...";
  return out;
}

// redirectToLogin is the session check's refusal; for GET and HEAD it is an HTML answer.
void redirectToLogin(const http::Request& r, http::ResponseWriter& w) {
  if (r.Method() == "GET" || r.Method() == "HEAD") {
    // Must come before Redirect, which writes the header. The 303 makes the browser fetch /login
    // with GET, so a refused POST is not repeated there.
    RefuseFraming(w.Headers());
  }
  http::Redirect(r, w, "/login", 303);
}

// sameOrigin tells whether an Origin value ("scheme://host[:port]") names the authority of the
// Host header. An Origin of any other shape ("null", a path, nothing after the scheme) does not.
bool sameOrigin(std::string_view origin, std::string_view host) {
  const std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return false;
  }
  const std::string_view authority = origin.substr(sep + 3);
  if (authority.empty() || authority.find_first_of("/?#") != std::string_view::npos) {
    return false;
  }
  return text::EqualFold(authority, host);
}

// crossOrigin tells whether a browser sent r from a page of another origin.
bool crossOrigin(const http::Request& r) {
  // When present, this header decides alone and Origin is not read. "same-site" counts as
  // cross-origin too, since it covers sibling hosts and other ports.
  if (const auto site = r.HeaderValue("Sec-Fetch-Site")) {
    return *site != "same-origin" && *site != "none";
  }
  const auto origin = r.HeaderValue("Origin");
  if (!origin) {
    return false;
  }
  // A missing Host becomes an empty string, which cannot equal the non-empty authority that
  // sameOrigin requires, so the request counts as cross-origin.
  return !sameOrigin(*origin, r.HeaderValue("Host").value_or(""));
}

// Together with std::equal_to<>, the is_transparent tag lets find take a string_view, so looking
// up a cookie's token builds no std::string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

Error ErrInvalidCredentials() { return Error("invalid credentials", Error::Kind::InvalidCredentials); }

Status SystemRandom(std::span<std::byte> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // May return fewer bytes than asked for, so each round asks for the remainder at the current
    // offset. An interrupted call leaves filled unchanged and is repeated.
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(std::string("getrandom: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

struct Manager::Impl {
  std::string username;
  std::string password;
  timeutil::Clock clock;
  RandomSource random;

  // mu guards sessions.
  mutable sync::SharedMutex mu;
  std::unordered_map<std::string, Session, StringHash, std::equal_to<>> sessions GUARDED_BY(mu);
};

Manager::Manager(std::string username, std::string password, Options options)
    : impl_(std::make_unique<Impl>()) {
  impl_->username = std::move(username);
  impl_->password = std::move(password);
  impl_->clock = std::move(options.clock);
  impl_->random = std::move(options.random);
}

Manager::~Manager() = default;

std::unique_ptr<Manager> Manager::New(std::string username, std::string password) {
  return New(std::move(username), std::move(password), Options{});
}

std::unique_ptr<Manager> Manager::New(std::string username, std::string password, Options options) {
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<Manager>(new Manager(std::move(username), std::move(password), std::move(options)));
}

Result<std::string> Manager::generateToken() const {
  std::array<std::byte, tokenBytes> raw{};
  // On failure no token is built, so the zeroed buffer never becomes a session name.
  if (auto st = impl_->random(raw); !st) {
    return Fail(st.error());
  }
  std::string token;
  token.reserve(2 * tokenBytes);
  text::AppendHex(token, std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  return token;
}

Result<std::string> Manager::Login(std::string_view username, std::string_view password) {
  // Both comparisons always run, so a right user name is not revealed by a slower answer.
  const bool userOK = text::ConstantTimeEqual(username, impl_->username);
  const bool passOK = text::ConstantTimeEqual(password, impl_->password);
  if (!(userOK & passOK)) {
    log::Debug("Login failed - invalid credentials", {{"username", username}});
    return Fail(ErrInvalidCredentials());
  }

  // Made before the lock is taken, so a slow random source does not hold up session checks.
  auto token = generateToken();
  if (!token) {
    log::Error("Failed to generate session token", {{"error", token.error()}});
    return Fail(token.error());
  }

  sync::MutexLock lock(impl_->mu);
  const timeutil::Time expiresAt = impl_->clock().Add(SessionLifetime);
  // The token is copied into both the key and the Session, so the local one is still intact for
  // the log line and the return.
  impl_->sessions.insert_or_assign(*token, Session{*token, expiresAt});
  log::Debug("Login successful, session created", {{"username", username}, {"token", logToken(*token)}});
  return token;
}

std::size_t Manager::ValidSessions() const {
  sync::ReaderLock lock(impl_->mu);
  // Read once, so all sessions are measured against the same instant; one that expires exactly
  // then is not counted.
  const timeutil::Time now = impl_->clock();
  std::size_t valid = 0;
  for (const auto& [token, session] : impl_->sessions) {
    valid += session.ExpiresAt.After(now) ? 1 : 0;
  }
  return valid;
}

bool Manager::SignedIn(const http::Request& r) const {
  const auto cookie = r.Cookie(CookieName);
  if (!cookie) {
    return false;
  }
  sync::ReaderLock lock(impl_->mu);
  const auto it = impl_->sessions.find(*cookie);
  // The end check comes first because the iterator may be dereferenced only when the token was
  // found. The expiry test is the same as in Validate, so the two must change together.
  return it != impl_->sessions.end() && it->second.ExpiresAt.After(impl_->clock());
}

bool Manager::Validate(std::string_view token) const {
  // Held until return, because session refers to an entry that Logout could otherwise erase during
  // the check.
  sync::ReaderLock lock(impl_->mu);
  auto it = impl_->sessions.find(token);
  if (it == impl_->sessions.end()) {
    log::Debug("Session validation failed - token not found", {{"token", logToken(token)}});
    return false;
  }
  const Session& session = it->second;
  if (session.ExpiresAt.After(impl_->clock())) {
    log::Debug("Session validation successful", {{"token", logToken(token)}});
    return true;
  }
  log::Debug("Session validation failed - token expired",
             {{"token", logToken(token)}, {"expiredAt", session.ExpiresAt}});
  return false;
}

void Manager::Logout(std::string_view token) {
  sync::MutexLock lock(impl_->mu);
  // Erased through the iterator already found, so the token needs no second lookup.
  if (auto it = impl_->sessions.find(token); it != impl_->sessions.end()) {
    impl_->sessions.erase(it);
  }
  log::Debug("Session logged out", {{"token", logToken(token)}});
}

http::Handler NoStore(http::Handler next) {
  return [next = std::move(next)](http::Request& r, http::ResponseWriter& w) {
    // Set before next runs, since headers must be in place when next writes its answer; next can
    // still replace the value.
    w.Headers().Set("Cache-Control", "no-store");
    next(r, w);
  };
}

http::Handler RefuseCrossOrigin(http::Handler next) {
  return [next = std::move(next)](http::Request& r, http::ResponseWriter& w) {
    // Reads are let through before any header is examined, so links from other sites to a page
    // keep working.
    if (r.Method() != "GET" && r.Method() != "HEAD" && crossOrigin(r)) {
      log::Warn("Cross-origin request refused",
                {{"method", r.Method()},
                 {"path", r.Path()},
                 {"remoteAddr", r.RemoteAddr()},
                 {"fetchSite", text::LogCut(r.HeaderValue("Sec-Fetch-Site").value_or(""))},
                 {"origin", text::LogCut(r.HeaderValue("Origin").value_or(""))}});
      http::PlainError(w, 403, "cross-origin request refused");
      return;
    }
    next(r, w);
  };
}

void RefuseFraming(http::HeaderMap& h) {
  h.Set("Content-Security-Policy", "frame-ancestors 'none'");
  h.Set("X-Frame-Options", "DENY");
}

http::Handler Manager::Middleware(http::Handler next) const {
  return [this, next = std::move(next)](http::Request& r, http::ResponseWriter& w) {
    const auto cookie = r.Cookie(CookieName);
    if (!cookie) {
      log::Debug("Authentication failed - no session cookie",
                 {{"path", r.Path()}, {"remoteAddr", r.RemoteAddr()}});
      redirectToLogin(r, w);
      return;
    }
    // Validate releases its lock on return, so next may call Login or Logout, which take the lock
    // exclusively, without deadlock.
    if (!Validate(*cookie)) {
      log::Debug("Authentication failed - invalid session",
                 {{"path", r.Path()}, {"remoteAddr", r.RemoteAddr()}});
      redirectToLogin(r, w);
      return;
    }
    log::Debug("Authentication successful", {{"path", r.Path()}, {"remoteAddr", r.RemoteAddr()}});
    next(r, w);
  };
}

}  // namespace vantrel::auth
