#include "internal/ui/handler.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/html/component.hpp"
#include "platform/html/writer.hpp"
#include "platform/http/answers.hpp"
#include "platform/log/log.hpp"
#include "platform/strconv/strconv.hpp"
#include "platform/text/text.hpp"
#include "views/agent_detail/agent_detail.hpp"
#include "views/dashboard/dashboard.hpp"
#include "views/login/login.hpp"

namespace vantrel::ui {
namespace {

constexpr timeutil::Duration staleAfter = std::chrono::hours(180 * 24);

// sessionCookie is the Set-Cookie value that hands the browser a session: auth's cookie, kept
// for auth's lifetime.
std::string sessionCookie(std::string_view token) {
  std::string cookie(auth::CookieName);
  cookie.append("=").append(token).append("; Path=/; Max-Age=");
  strconv::AppendInt(cookie, std::chrono::duration_cast<std::chrono::seconds>(auth::SessionLifetime).count());
  cookie.append("; HttpOnly; SameSite=Lax");
  return cookie;
}

// clearingCookie is the Set-Cookie value that makes the browser drop its session cookie.
std::string clearingCookie() { return std::string(auth::CookieName) + "=; Path=/; Max-Age=0; HttpOnly"; }

// withSecure is cookie with Secure added when a proxy says the browser came over TLS, so that
// the browser never sends it over plain HTTP.
std::string withSecure(const http::Request& r, std::string cookie) {
  if (http::ForwardedTLS(r)) {
    cookie.append("; Secure");
  }
  return cookie;
}

// SignInClient is whom a sign-in attempt is counted against and how the sign-in lines name it.
struct SignInClient {
  std::string addr;  // without a port
  bool shown;        // the server trusts proxies: clientAddr follows remoteAddr
};

// logSignIn writes a sign-in line: username (unless none), remoteAddr, clientAddr when shown,
// then error (unless none).
void logSignIn(log::Level level, std::string_view message, const http::Request& r, const SignInClient& client,
               std::optional<std::string_view> username = std::nullopt, const Error* error = nullptr) {
  const log::Field remote("remoteAddr", r.RemoteAddr());
  const log::Field shown("clientAddr", client.addr);
  if (!username) {
    if (client.shown) {
      log::Write(level, message, {remote, shown});
    } else {
      log::Write(level, message, {remote});
    }
    return;
  }
  const log::Field user("username", *username);
  if (error == nullptr) {
    if (client.shown) {
      log::Write(level, message, {user, remote, shown});
    } else {
      log::Write(level, message, {user, remote});
    }
    return;
  }
  const log::Field why("error", *error);
  if (client.shown) {
    log::Write(level, message, {user, remote, shown, why});
  } else {
    log::Write(level, message, {user, remote, why});
  }
}

// refuseThrottled answers an attempt that the sign-in limit refuses, before its password is
// looked at.
bool refuseThrottled(const http::Request& r, http::ResponseWriter& w, auth::SignInThrottle* signIns,
                     const SignInClient& client) {
  if (signIns == nullptr) {
    return false;
  }
  const auth::SignInThrottle::Verdict verdict = signIns->Check(client.addr);
  if (!verdict.refused) {
    return false;
  }
  if (verdict.first) {
    logSignIn(log::Level::Warn, "Sign-in throttled", r, client);
  }
  w.Headers().Set("Retry-After", std::to_string(verdict.retryAfterSeconds));
  http::PlainError(w, 429, "too many sign-in attempts");
  return true;
}

void logIncoming(std::string_view message, const http::Request& r) {
  log::Debug(message, {{"method", r.Method()}, {"path", r.Path()}, {"remoteAddr", r.RemoteAddr()}});
}

// render streams page into the response. A failed write means the browser has gone; the page
// just ends there.
void render(http::ResponseWriter& w, const html::Component& page) {
  auth::RefuseFraming(w.Headers());
  html::Writer out([&w](std::string_view bytes) { return w.Write(bytes); });
  (void)page.Render(out);
  (void)out.Flush();
  (void)w.Flush();
}

bool rejectMethod(const http::Request& r, http::ResponseWriter& w, std::string_view allowed,
                  std::string_view message) {
  if (r.Method() == allowed) {
    return false;
  }
  log::Warn(message, {{"method", r.Method()}});
  http::PlainError(w, 405, "Method not allowed");
  return true;
}

// readForm is the request's form, or nullptr with the request answered 400 when it holds too
// many fields to read; uncounted names the one field a form may repeat without limit.
const http::Values* readForm(const http::Request& r, http::ResponseWriter& w,
                             std::string_view uncounted = {}) {
  const http::Values* form = http::FormOrRefuse(r, w, uncounted);
  if (!form) {
    log::Warn("Form with too many fields", {{"remoteAddr", r.RemoteAddr()}, {"path", r.Path()}});
  }
  return form;
}

// agentLocation is the address of an agent's page, with the ID escaped as the pages' links
// escape it, so the browser comes back to this same agent.
std::string agentLocation(std::string_view id) {
  std::string out = "/agents/";
  text::AppendPercentEncoded(out, id, text::PathSegmentBytes);
  return out;
}

}  // namespace

Handler::Handler(store::Store& s, auth::Manager& a, Options options)
    : store_(s),
      auth_(a),
      clock_(std::move(options.clock)),
      signIns_(options.signIns),
      trustedProxies_(std::move(options.trustedProxies)) {}

std::unique_ptr<Handler> Handler::New(store::Store& s, auth::Manager& a) { return New(s, a, Options{}); }

std::unique_ptr<Handler> Handler::New(store::Store& s, auth::Manager& a, Options options) {
  return std::unique_ptr<Handler>(new Handler(s, a, std::move(options)));
}

std::vector<store::AgentRef> Handler::getStaleAgents(const timeutil::Time& now) const {
  return store_.GetAllAgentsWhere(
      [&now](const store::AgentStats& agent) { return now.Sub(agent.LastSeen) > staleAfter; });
}

void Handler::Dashboard(http::Request& r, http::ResponseWriter& w) const {
  logIncoming("Incoming dashboard request", r);
  const timeutil::Time now = clock_();
  // These two reads exist for their DEBUG lines and this one; below that level they would only
  // hold the registry's lock.
  if (log::Enabled(log::Level::Debug)) {
    const std::size_t agentCount = store_.CountAllAgents();
    const auto stale = getStaleAgents(now);
    log::Debug("Rendering dashboard", {{"agentCount", agentCount}, {"staleAgentCount", stale.size()}});
  }
  // The page reads the registry afresh; its lists may differ from the counts just logged.
  auto agents = store_.GetAllAgents();
  auto stale = getStaleAgents(now);
  render(w, views::dashboard::Dashboard(std::move(agents), std::move(stale), now));
  log::Debug("Dashboard rendered successfully");
}

void Handler::AgentDetail(http::Request& r, http::ResponseWriter& w) const {
  logIncoming("Incoming agent detail request", r);
  const std::string id = r.UnescapedPathValue("id");
  log::Debug("Retrieving agent detail", {{"agentID", id}});
  auto agent = store_.GetAgent(id);
  if (!agent) {
    log::Warn("Agent not found for detail view", {{"agentID", id}});
    http::PlainError(w, 404, "404 page not found");
    return;
  }
  render(w, views::agent_detail::AgentDetail(std::move(agent), clock_()));
  log::Debug("Agent detail rendered successfully", {{"agentID", id}});
}

void Handler::Login(http::Request& r, http::ResponseWriter& w) const {
  logIncoming("Incoming login request", r);
  if (r.Method() == "GET") {
    log::Debug("Rendering login page");
    render(w, views::login::LoginPage(""));
    return;
  }
  const SignInClient client{trustedProxies_.ClientAddr(r), !trustedProxies_.Empty()};
  if (rejectMethod(r, w, "POST", "Invalid method for login") || refuseThrottled(r, w, signIns_, client)) {
    return;
  }
  const http::Values* form = readForm(r, w);
  if (!form) {
    return;
  }
  const std::string_view username = form->Get("username");
  const std::string_view password = form->Get("password");
  log::Debug("Attempting login", {{"username", username}, {"remoteAddr", r.RemoteAddr()}});
  auto token = auth_.Login(username, password);
  if (!token) {
    // Only a wrong guess counts: a failure to make a token says nothing about the client.
    if (signIns_ != nullptr && token.error().Is(Error::Kind::InvalidCredentials)) {
      signIns_->Failed(client.addr);
    }
    logSignIn(log::Level::Warn, "Login failed - invalid credentials", r, client, username, &token.error());
    render(w, views::login::LoginPage("Invalid credentials"));
    return;
  }
  if (signIns_ != nullptr) {
    signIns_->Succeeded(client.addr);
  }
  logSignIn(log::Level::Info, "Login successful", r, client, username);
  w.Headers().Add("Set-Cookie", withSecure(r, sessionCookie(*token)));
  http::Redirect(r, w, "/", 303);
}

void Handler::Logout(http::Request& r, http::ResponseWriter& w) const {
  logIncoming("Incoming logout request", r);
  if (rejectMethod(r, w, "POST", "Invalid method for logout")) {
    return;
  }
  if (const auto token = r.Cookie(auth::CookieName)) {
    log::Info("Logging out user", {{"remoteAddr", r.RemoteAddr()}});
    auth_.Logout(*token);
  } else {
    log::Debug("Logout attempted without valid session", {{"remoteAddr", r.RemoteAddr()}});
  }
  w.Headers().Add("Set-Cookie", withSecure(r, clearingCookie()));
  http::Redirect(r, w, "/login", 303);
}

void Handler::UpdateAgentHostname(http::Request& r, http::ResponseWriter& w) const {
  logIncoming("Incoming update agent hostname request", r);
  if (rejectMethod(r, w, "POST", "Invalid method for update agent hostname")) {
    return;
  }
  const http::Values* form = readForm(r, w);
  if (!form) {
    return;
  }
  const std::string id = r.UnescapedPathValue("id");
  const std::string_view hostname = form->Get("hostname");
  if (hostname.empty()) {
    log::Warn("Empty hostname provided for update", {{"agentID", id}});
    http::PlainError(w, 400, "Hostname cannot be empty");
    return;
  }
  if (hostname.size() > store::MaxHostnameBytes) {
    log::Warn("Hostname too long for update", {{"agentID", id}});
    http::PlainError(w, 400, "Hostname too long");
    return;
  }
  log::Info("Updating agent hostname", {{"agentID", id}, {"newHostname", hostname}});
  if (auto st = store_.UpdateHostname(id, hostname); !st) {
    log::Warn("Failed to update hostname - agent not found", {{"agentID", id}, {"error", st.error()}});
    http::PlainError(w, 404, "404 page not found");
    return;
  }
  log::Info("Agent hostname updated successfully", {{"agentID", id}, {"hostname", hostname}});
  http::Redirect(r, w, agentLocation(id), 303);
}

void Handler::DeleteAgent(http::Request& r, http::ResponseWriter& w) const {
  logIncoming("Incoming delete agent request", r);
  if (rejectMethod(r, w, "POST", "Invalid method for delete agent")) {
    return;
  }
  const std::string id = r.UnescapedPathValue("id");
  log::Info("Deleting agent", {{"agentID", id}});
  store_.DeleteAgent(id);
  log::Info("Agent deleted successfully", {{"agentID", id}});
  http::Redirect(r, w, "/", 303);
}

void Handler::RemoveStaleAgents(http::Request& r, http::ResponseWriter& w) const {
  logIncoming("Incoming remove stale agents request", r);
  if (rejectMethod(r, w, "POST", "Invalid method for remove stale agents")) {
    return;
  }
  // A dashboard lists every stale agent, so its form may carry any number of IDs; they are
  // read in place, never copied into a list.
  const http::Values* form = readForm(r, w, "agent_ids");
  if (!form) {
    return;
  }
  const auto eachID = [form](auto&& fn) { form->Each("agent_ids", fn); };
  std::size_t count = 0;
  eachID([&count](std::string_view) { ++count; });
  log::Info("Removing stale agents", {{"count", count}, {"agentIDs", log::EachText(eachID)}});
  eachID([this](std::string_view id) { store_.DeleteAgent(id); });
  log::Info("Stale agents removed successfully", {{"count", count}});
  http::Redirect(r, w, "/", 303);
}

}  // namespace vantrel::ui
