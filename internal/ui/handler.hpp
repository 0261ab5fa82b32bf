#pragma once

#include <memory>
#include <vector>

#include "internal/auth/auth.hpp"
#include "internal/auth/throttle.hpp"
#include "internal/store/store.hpp"
#include "platform/http/forwarded.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/timeutil/time.hpp"

// The operator's request handlers: sign-in and sign-out, the dashboard and agent pages, and the
// three changes an operator can make (rename, delete, remove stale agents).
namespace vantrel::ui {

// Handler holds references to the registry and the session manager, both of which must
// outlive it, and no state of its own: every handler may run on many threads at once.
//
// The path value "id" names an agent; where the router left it escaped (it matched the raw
// path, as for an ID holding "/") it is decoded once, so every link of the pages leads back to
// its agent. The pages and the rename redirect escape the ID as one path segment.
//
// Pages are streamed into the response; a failed write (the browser went away) ends the page
// early and is not reported. Failures are plain-text answers: 405 "Method not allowed" (no
// Allow header) from the handlers that accept one method only, 404 "404 page not found" for
// an unknown agent, 400 "Hostname cannot be empty" and "Hostname too long". Successful sign-in,
// sign-out and changes answer 303. Pages carry auth::RefuseFraming's headers.
//
// The session cookie and the clearing cookie carry Secure when the request says that it came
// through TLS (http::ForwardedTLS); otherwise they are as the browser has always had them.
class Handler {
 public:
  struct Options {
    // clock is the server's clock, the one the registry stamps LastSeen with. Each page reads
    // it once: staleness, the online badges and every "x minutes ago" are judged at that now.
    timeutil::Clock clock = timeutil::Time::Now;
    // signIns limits password guessing per client; no limit when null. It must outlive the
    // Handler.
    auth::SignInThrottle* signIns = nullptr;
    // trustedProxies are the peers whose X-Forwarded-For names the client of a sign-in. When
    // there are any, the sign-in lines name that client as clientAddr after remoteAddr.
    http::TrustedProxies trustedProxies = {};
  };

  static std::unique_ptr<Handler> New(store::Store& s, auth::Manager& a);
  static std::unique_ptr<Handler> New(store::Store& s, auth::Manager& a, Options options);

  // Dashboard renders the table of all agents and the stale-agent list (GET "/").
  void Dashboard(http::Request& r, http::ResponseWriter& w) const;
  // AgentDetail renders the page of the agent named by the path value "id", or 404.
  void AgentDetail(http::Request& r, http::ResponseWriter& w) const;
  // Login shows the sign-in page (GET) or checks the posted username and password (POST): on
  // success it sets the session cookie and redirects to "/", else shows the page again with
  // "Invalid credentials" (status 200, no cookie). A POST that the sign-in limit refuses is
  // answered 429 "too many sign-in attempts" with Retry-After, unchecked; the first refusal of
  // an episode logs WARN "Sign-in throttled".
  void Login(http::Request& r, http::ResponseWriter& w) const;
  // Logout (POST) ends the session of the request's cookie, clears the cookie and redirects
  // to "/login", whether or not a cookie was sent.
  void Logout(http::Request& r, http::ResponseWriter& w) const;
  // UpdateAgentHostname (POST) renames agent "id" to the form field "hostname" and redirects
  // to its page; 400 for an empty name (checked first) or one over store::MaxHostnameBytes,
  // 404 for an unknown agent.
  void UpdateAgentHostname(http::Request& r, http::ResponseWriter& w) const;
  // DeleteAgent (POST) removes agent "id", known or not, and redirects to "/".
  void DeleteAgent(http::Request& r, http::ResponseWriter& w) const;
  // RemoveStaleAgents (POST) removes every agent listed in the form field "agent_ids", in
  // order, stale or not, and redirects to "/".
  void RemoveStaleAgents(http::Request& r, http::ResponseWriter& w) const;

 private:
  Handler(store::Store& s, auth::Manager& a, Options options);

  // getStaleAgents returns, in registry order, the agents last seen more than 180 days
  // before now.
  std::vector<store::AgentRef> getStaleAgents(const timeutil::Time& now) const;

  store::Store& store_;
  auth::Manager& auth_;
  timeutil::Clock clock_;
  auth::SignInThrottle* signIns_;
  http::TrustedProxies trustedProxies_;
};

}  // namespace vantrel::ui
