// The server's start-up: options, the objects that live for the whole run, the route table,
// the shutdown task, then serving until a stop signal or a failure to serve.

#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/server/agent_token.hpp"
#include "internal/api/api.hpp"
#include "internal/auth/auth.hpp"
#include "internal/store/store.hpp"
#include "internal/ui/handler.hpp"
#include "platform/error.hpp"
#include "platform/flags/flags.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"
#include "platform/log/log.hpp"
#include "platform/secret/secret.hpp"
#include "platform/signal/signal.hpp"

using namespace vantrel;

int main(int argc, char** argv) {
  flags::FlagSet options(argv[0]);
  const std::string& addr = options.String("addr", "0.0.0.0", "server address");
  const std::string& port = options.String("port", "8080", "server port");
  const std::string& username = options.String("username", "kelpo", "operator user name");
  const std::string& password = options.String("password", "kelpo", "operator password");
  const std::string& passwordFile = options.String(
      "password-file", "", "file whose first line is the operator password (overrides -password)");
  const std::string& agentTokenFile = options.String(
      "agent-token-file", "", "file whose first line is the token that agent reports must carry");
  if (const auto parsed = options.Parse(argc, argv); parsed != flags::FlagSet::Outcome::Ok) {
    return flags::FlagSet::ExitCode(parsed);
  }

  log::SetLevel(log::Level::Debug);

  // Secrets come from files so that they stay out of the process list.
  std::string operatorPassword = password;
  if (!passwordFile.empty()) {
    Result<std::string> fromFile = secret::ReadFile(passwordFile);
    if (!fromFile) {
      log::Error("Failed to read password file", {{"error", fromFile.error()}});
      return 2;
    }
    if (options.Given("password")) {
      log::Warn("Both -password and -password-file given, using -password-file", {{"path", passwordFile}});
    }
    operatorPassword = std::move(*fromFile);
  }
  std::optional<std::string> agentToken;
  if (!agentTokenFile.empty()) {
    Result<std::string> fromFile = secret::ReadTokenFile(agentTokenFile);
    if (!fromFile) {
      log::Error("Failed to read agent token file", {{"error", fromFile.error()}});
      return 2;
    }
    agentToken = std::move(*fromFile);
  }

  const std::unique_ptr<store::Store> registry = store::Store::New();
  const std::unique_ptr<api::Handler> agentAPI = api::Handler::New(*registry);
  const std::unique_ptr<auth::Manager> sessions = auth::Manager::New(username, operatorPassword);
  const std::unique_ptr<ui::Handler> pages = ui::Handler::New(*registry, *sessions);

  http::Router router;
  const http::Handler reportStats = [&](http::Request& r, http::ResponseWriter& w) { agentAPI->ReportStats(r, w); };
  if (agentToken) {
    router.Group({server::RequireAgentToken(std::move(*agentToken))}).Post("/api/report", reportStats);
  } else {
    router.Post("/api/report", reportStats);
  }
  router.Get("/api/agents", [&](http::Request& r, http::ResponseWriter& w) { agentAPI->ListAgents(r, w); });
  router.Get("/api/agents/{id}", [&](http::Request& r, http::ResponseWriter& w) { agentAPI->GetAgent(r, w); });
  router.Get("/login", [&](http::Request& r, http::ResponseWriter& w) { pages->Login(r, w); });
  router.Post("/login", [&](http::Request& r, http::ResponseWriter& w) { pages->Login(r, w); });
  http::RouteGroup operatorOnly = router.Group({std::bind_front(&auth::Manager::Middleware, sessions.get())});
  operatorOnly.Get("/", [&](http::Request& r, http::ResponseWriter& w) { pages->Dashboard(r, w); });
  operatorOnly.Get("/agents/{id}", [&](http::Request& r, http::ResponseWriter& w) { pages->AgentDetail(r, w); });
  operatorOnly.Post("/agents/{id}/hostname",
                    [&](http::Request& r, http::ResponseWriter& w) { pages->UpdateAgentHostname(r, w); });
  operatorOnly.Post("/logout", [&](http::Request& r, http::ResponseWriter& w) { pages->Logout(r, w); });
  operatorOnly.Post("/api/agents/remove-stale",
                    [&](http::Request& r, http::ResponseWriter& w) { pages->RemoveStaleAgents(r, w); });
  operatorOnly.Post("/api/agents/{id}/delete",
                    [&](http::Request& r, http::ResponseWriter& w) { pages->DeleteAgent(r, w); });

  const std::string listenAddr = addr + ":" + port;
  const std::unique_ptr<http::Server> server = http::Server::New(listenAddr, router.AsHandler());

  // Subscribed while this is still the only thread, so no later thread takes these signals.
  Result<std::unique_ptr<signal::SignalQueue>> stopSignals = signal::SignalQueue::New({SIGINT, SIGTERM});
  if (!stopSignals) {
    log::Error("Server error", {{"error", stopSignals.error()}});
    return 1;
  }
  std::thread shutdown([&queue = **stopSignals, &httpServer = *server] {
    queue.Wait();
    log::Info("Shutting down server...");
    httpServer.Close();
    std::_Exit(0);
  });

  log::Info("Starting server", {{"addr", listenAddr}, {"url", "http://" + listenAddr}});
  log::Info("Login credentials", {{"username", username}});
  if (!agentTokenFile.empty()) {
    log::Info("Agent reports require a token", {{"path", agentTokenFile}});
  }

  if (const Status served = server->ListenAndServe(); !served && !served.error().Is(Error::Kind::ServerClosed)) {
    log::Error("Server error", {{"error", served.error()}});
    // std::exit keeps this frame's objects alive for the shutdown task, which may be running.
    std::exit(1);
  }
  // Only the shutdown task closes the server, and it ends the process itself.
  shutdown.join();
  return 0;
}
