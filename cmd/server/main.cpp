// The server's start-up: options, the objects that live for the whole run, the route table,
// the stop task, then serving until a stop signal or a failure to serve, and one way out.

#include <malloc.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/alert/alert.hpp"
#include "internal/api/api.hpp"
#include "internal/auth/auth.hpp"
#include "internal/auth/throttle.hpp"
#include "internal/metrics/metrics.hpp"
#include "internal/notify/notify.hpp"
#include "internal/state/keeper.hpp"
#include "internal/state/state.hpp"
#include "internal/store/store.hpp"
#include "internal/ui/handler.hpp"
#include "platform/error.hpp"
#include "platform/flags/flags.hpp"
#include "platform/http/forwarded.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"
#include "platform/log/log.hpp"
#include "platform/secret/secret.hpp"
#include "platform/signal/signal.hpp"
#include "platform/timeutil/time.hpp"

using namespace vantrel;

int main(int argc, char** argv) {
  // Blocks of 256 KiB and more (request bodies, snapshots of a large registry) are mapped on
  // their own and unmapped when freed. The allocator's default raises that threshold as such
  // blocks are freed and then keeps them in its per-thread heaps, where a burst of large bodies
  // leaves the memory held long after it ends.
  (void)::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  flags::FlagSet options(argv[0]);
  const std::string& addr = options.String("addr", "0.0.0.0", "server address");
  const std::string& port = options.String("port", "8080", "server port");
  const std::string& username = options.String("username", "kelpo", "operator user name");
  const std::string& password = options.String("password", "kelpo", "operator password");
  const std::string& passwordFile = options.String(
      "password-file", "", "file whose first line is the operator password (overrides -password)");
  const std::string& agentTokenFile = options.String(
      "agent-token-file", "", "file whose first line is the token that agent reports must carry");
  const std::string& metricsPath =
      options.String("metrics-path", "", "path of the Prometheus metrics (off when empty), e.g. /metrics");
  const std::uint64_t& maxAgents =
      options.Uint("max-agents", 1'000'000, "most agents the registry holds, 0 for no limit");
  const std::string& logLevel = options.Choice("log-level", "debug", log::LevelNames(),
                                               "minimum log level: debug, info, warn or error");
  const std::string& stateFile = options.String(
      "state-file", "",
      "file that keeps the registry across restarts (off when empty), e.g. /var/lib/vantrel/registry.state");
  const timeutil::Duration& stateInterval =
      options.Duration("state-interval", std::chrono::minutes(1),
                       "how often the registry is written to -state-file when it changed",
                       [](timeutil::Duration d) -> std::optional<std::string> {
                         if (d < std::chrono::seconds(1)) return "must be at least 1s";
                         return std::nullopt;
                       });
  const std::string& trustedProxy = options.String(
      "trusted-proxy", "",
      "comma-separated addresses or ranges of proxies whose X-Forwarded-For names the client, e.g. 127.0.0.1,::1");
  const timeutil::Duration& alertAfter = options.Duration(
      "alert-after", std::chrono::minutes(1), "time without a report after which an agent counts as down",
      [](timeutil::Duration d) {
        return d < alert::MinAfter ? std::optional<std::string>("must be at least 15s") : std::nullopt;
      });
  const std::string& alertWebhook =
      options.String("alert-webhook", "", "URL that alert events are posted to as JSON (off when empty)");
  const std::string& alertmanagerURL = options.String(
      "alertmanager-url", "",
      "base URL of a Prometheus Alertmanager to send alerts to (off when empty), e.g. http://127.0.0.1:9093");
  const auto percent = [](std::uint64_t p) {
    return p == 0 || (p > alert::Hysteresis && p <= 100)
               ? std::nullopt
               : std::optional<std::string>("must be 0 or from 6 to 100");
  };
  const std::uint64_t& alertDisk = options.Uint(
      "alert-disk", 0, "root file system use in percent that raises an alert, 6 to 100 (0: off)", percent);
  const std::uint64_t& alertMemory = options.Uint(
      "alert-memory", 0, "memory use in percent that raises an alert, 6 to 100 (0: off)", percent);
  const bool& version = options.Switch("version", "print the version and exit");
  if (const auto parsed = options.Parse(argc, argv); parsed != flags::FlagSet::Outcome::Ok) {
    return flags::FlagSet::ExitCode(parsed);
  }
  if (version) {
    std::fputs("vantrel-server " VANTREL_VERSION "\n", stdout);
    return 0;
  }
  Result<http::TrustedProxies> trustedProxies = http::TrustedProxies::Parse(trustedProxy);
  if (!trustedProxies) {
    return flags::FlagSet::ExitCode(options.Refuse("trusted-proxy", trustedProxies.error().Message()));
  }
  // The targets' URLs may hold tokens, so a refusal does not repeat them.
  std::optional<notify::Endpoint> webhook;
  std::optional<notify::Endpoint> alertmanager;
  for (const auto& [flag, url, kind, endpoint] :
       {std::tuple("alert-webhook", &alertWebhook, notify::Kind::Webhook, &webhook),
        std::tuple("alertmanager-url", &alertmanagerURL, notify::Kind::Alertmanager, &alertmanager)}) {
    if (url->empty()) continue;
    Result<notify::Endpoint> parsed = notify::ParseEndpoint(*url, kind);
    if (!parsed) return flags::FlagSet::ExitCode(options.RefuseUnshown(flag, parsed.error().Message()));
    *endpoint = std::move(*parsed);
  }

  log::SetLevel(*log::ParseLevel(logLevel));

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

  // The one clock of the server: LastSeen, session expiry, staleness, the pages' ages and the
  // metrics' online state are all read from it.
  const timeutil::Clock clock = timeutil::Time::Now;
  // Alerts are evaluated only with a target to tell: the engine watches the registry's changes
  // from its start, below.
  std::unique_ptr<notify::Alerting> alerts;
  if (webhook || alertmanager) {
    Result<std::unique_ptr<notify::Alerting>> made =
        notify::Alerting::New({.after = alertAfter,
                               .diskPercent = alertDisk,
                               .memoryPercent = alertMemory,
                               .webhook = std::move(webhook),
                               .alertmanager = std::move(alertmanager),
                               .clock = clock});
    if (!made) {
      log::Error("Server error", {{"error", made.error()}});
      return 1;
    }
    alerts = std::move(*made);
  } else if (options.Given("alert-after") || alertDisk != 0 || alertMemory != 0) {
    log::Warn("Alert options given without -alert-webhook or -alertmanager-url, alerts are off");
  }
  const std::unique_ptr<store::Store> registry = store::Store::New(
      {.clock = clock, .maxAgents = maxAgents, .watcher = alerts ? alerts->Watcher() : nullptr});
  // The registry as the last run left it: agents that are down now come back as they were.
  // Kept until the alerts have taken the loaded agents, then let go: it holds every record.
  std::optional<state::Loaded> loadedState;
  if (!stateFile.empty()) {
    Result<std::optional<state::Loaded>> loaded = state::Load(stateFile, maxAgents);
    if (!loaded) {
      log::Error("Failed to load state file", {{"path", stateFile}, {"error", loaded.error()}});
      return 2;
    }
    if (!*loaded) {
      log::Info("No state file, starting empty", {{"path", stateFile}});
    } else {
      const state::Loaded& from = **loaded;
      const std::size_t restored = registry->Restore(from.Agents);
      if (from.Dropped > 0) {
        log::Warn("State file holds more agents than -max-agents, the rest left out",
                  {{"path", stateFile}, {"maxAgents", maxAgents}, {"dropped", from.Dropped}});
      }
      log::Info("State loaded", {{"path", stateFile}, {"agents", restored}, {"writtenAt", from.WrittenAt}});
      loadedState = std::move(**loaded);
    }
  }
  const std::unique_ptr<api::Handler> agentAPI = api::Handler::New(*registry);
  const std::unique_ptr<auth::Manager> sessions =
      auth::Manager::New(username, operatorPassword, {.clock = clock});
  const std::unique_ptr<auth::SignInThrottle> signIns = auth::SignInThrottle::New({.clock = clock});
  const std::unique_ptr<ui::Handler> pages = ui::Handler::New(
      *registry, *sessions,
      {.clock = clock, .signIns = signIns.get(), .trustedProxies = std::move(*trustedProxies)});

  // Handler sets live until the process ends, so routes may hold plain pointers to them.
  const auto bind = [](auto* set, auto operation) { return http::Handler(std::bind_front(operation, set)); };
  api::Handler* agents = agentAPI.get();
  const ui::Handler* operatorUI = pages.get();

  // The report counter sees every answer of the report route, the token check's included.
  metrics::ReportCounter reportResults;
  std::vector<http::Middleware> reportChecks;
  if (!metricsPath.empty()) {
    reportChecks.push_back(std::bind_front(&metrics::ReportCounter::Middleware, &reportResults));
  }
  if (agentToken) {
    reportChecks.push_back(auth::RequireAgentToken(std::move(*agentToken)));
  }
  http::Router router;
  router.Group(std::move(reportChecks)).Post("/api/report", bind(agents, &api::Handler::ReportStats));
  router.Get("/api/agents", bind(agents, &api::Handler::ListAgents));
  router.Get("/api/agents/{id}", bind(agents, &api::Handler::GetAgent));
  http::RouteGroup signIn = router.Group({auth::NoStore, auth::RefuseCrossOrigin});
  signIn.Get("/login", bind(operatorUI, &ui::Handler::Login));
  signIn.Post("/login", bind(operatorUI, &ui::Handler::Login));
  http::RouteGroup operatorOnly = router.Group(
      {auth::NoStore, auth::RefuseCrossOrigin, std::bind_front(&auth::Manager::Middleware, sessions.get())});
  operatorOnly.Get("/", bind(operatorUI, &ui::Handler::Dashboard));
  operatorOnly.Get("/agents/{id}", bind(operatorUI, &ui::Handler::AgentDetail));
  operatorOnly.Post("/agents/{id}/hostname", bind(operatorUI, &ui::Handler::UpdateAgentHostname));
  operatorOnly.Post("/logout", bind(operatorUI, &ui::Handler::Logout));
  operatorOnly.Post("/api/agents/remove-stale", bind(operatorUI, &ui::Handler::RemoveStaleAgents));
  operatorOnly.Post("/api/agents/{id}/delete", bind(operatorUI, &ui::Handler::DeleteAgent));

  std::unique_ptr<metrics::Handler> exposition;
  http::Server::Options serving;
  std::atomic<std::uint64_t> turnWaits{0};
  serving.turnWaits = &turnWaits;
  if (!metricsPath.empty()) {
    if (const std::optional<std::string> refused = metrics::CheckPath(metricsPath, router)) {
      return flags::FlagSet::ExitCode(options.Refuse("metrics-path", *refused));
    }
    std::function<metrics::Alerts()> alertFigures;
    if (alerts) alertFigures = [a = alerts.get()] { return a->Figures(); };
    exposition = metrics::Handler::New(*registry, *sessions, reportResults,
                                       {.version = VANTREL_VERSION,
                                        .clock = clock,
                                        .turnWaits = &turnWaits,
                                        .alerts = std::move(alertFigures)});
    router.Get(metricsPath, bind(exposition.get(), &metrics::Handler::Metrics));
    serving.refused = reportResults.Refusals("/api/report");
  }

  // The pages and lists of the whole registry are answered on the server's long-answer
  // threads, so that no report waits while one is being made. Below longAnswerAgents they take
  // well under a millisecond, less than the two thread wake-ups that moving them costs.
  constexpr std::size_t longAnswerAgents = 1000;
  serving.longAnswer = [metricsPath, agents = registry.get()](const http::Request& r) {
    if ((r.Method() != "GET" && r.Method() != "HEAD") || agents->Size() < longAnswerAgents) {
      return false;
    }
    const std::string_view path = r.RawPath();
    return path == "/" || path == "/api/agents" || (!metricsPath.empty() && path == metricsPath);
  };

  // The answers of the whole registry take turns, in three pools: a client that reads slowly
  // or never holds its snapshot of the registry (megabytes at a large fleet) as long as its
  // answer streams, and the pools bound how many do. Anyone may take the turns of the open
  // list and of the metrics, but not those of the operator, who is signed in.
  enum AnswerPool { OpenList, Exposition, Operator, AnswerPools };
  serving.answerPools = AnswerPools;
  serving.answerPool = [metricsPath, operators = sessions.get()](const http::Request& r) -> int {
    if (r.Method() != "GET" && r.Method() != "HEAD") {
      return -1;
    }
    const std::string_view path = r.RawPath();
    if (path == "/api/agents") {
      return operators->SignedIn(r) ? Operator : OpenList;
    }
    if (!metricsPath.empty() && path == metricsPath) {
      return Exposition;
    }
    // Without a session the dashboard is a redirect to the sign-in page.
    return path == "/" && operators->SignedIn(r) ? Operator : -1;
  };

  const std::string listenAddr = addr + ":" + port;
  const std::unique_ptr<http::Server> server = http::Server::New(listenAddr, router.AsHandler(), serving);

  // Subscribed while this is still the only thread, so no later thread takes these signals.
  Result<std::unique_ptr<signal::SignalQueue>> stopSignals = signal::SignalQueue::New({SIGINT, SIGTERM});
  if (!stopSignals) {
    log::Error("Server error", {{"error", stopSignals.error()}});
    return 1;
  }
  // Started once the stop signals are blocked, so that its thread never takes them.
  std::unique_ptr<state::Keeper> keeper;
  if (!stateFile.empty()) {
    state::Keeper::Options writes;
    writes.path = stateFile;
    writes.interval = stateInterval;
    writes.clock = clock;
    Result<std::unique_ptr<state::Keeper>> started = state::Keeper::Start(*registry, std::move(writes));
    if (!started) {
      log::Error("Server error", {{"error", started.error()}});
      return 1;
    }
    keeper = std::move(*started);
  }
  // Its threads likewise. The agents loaded from the state file count from the start, and the
  // file's write time tells which of them were down already.
  if (alerts) {
    if (loadedState) {
      alerts->Start(loadedState->Agents, loadedState->WrittenAt);
    } else {
      alerts->Start({}, std::nullopt);
    }
  }
  loadedState.reset();
  // The stop task: a signal closes the server at once, which ends ListenAndServe below.
  std::thread([&queue = **stopSignals, &httpServer = *server] {
    queue.Wait();
    log::Info("Shutting down server...");
    httpServer.Close();
  }).detach();

  log::Info("Starting server", {{"addr", listenAddr}, {"url", "http://" + listenAddr}});
  log::Info("Login credentials", {{"username", username}});
  if (!agentTokenFile.empty()) {
    log::Info("Agent reports require a token", {{"path", agentTokenFile}});
  }
  if (alerts) {
    const std::vector<std::string> targets = alerts->Names();
    log::Info(
        "Alerts on",
        {{"targets", targets}, {"alertAfter", alertAfter}, {"disk", alertDisk}, {"memory", alertMemory}});
  }

  int status = 0;  // after a stop signal
  if (const Status served = server->ListenAndServe();
      !served && !served.error().Is(Error::Kind::ServerClosed)) {
    log::Error("Server error", {{"error", served.error()}});
    status = 1;
  }
  // With every connection closed, the registry is written once more: after a stop signal
  // always, so that the file says when this server stopped watching; after a failure to serve
  // only if it changed.
  if (keeper && !keeper->Finish(status == 0)) {
    status = 1;
  }
  // The one way out once serving has begun. The process ends here without unwinding: the stop
  // task may still be inside Close on this frame's objects, and a stop waits neither for
  // handlers still running nor for the registry's records to be freed.
  std::_Exit(status);
}
