// The agent: samples this host and posts one report to the server at start and on every tick,
// until SIGINT or SIGTERM.

#include <csignal>
#include <string>
#include <vector>

#include "cmd/agent/cafile.hpp"
#include "cmd/agent/hostname.hpp"
#include "cmd/agent/loop.hpp"
#include "cmd/agent/options.hpp"
#include "cmd/agent/report.hpp"
#include "cmd/agent/url.hpp"
#include "internal/stats/collector.hpp"
#include "platform/fd/fd.hpp"
#include "platform/httpclient/poster.hpp"
#include "platform/log/log.hpp"
#include "platform/secret/secret.hpp"
#include "platform/signal/signal.hpp"
#include "platform/timeutil/ticker.hpp"

namespace vantrel::agent {
namespace {

int run(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto options = parseOptions(argv[0], args, 2);
  // The error is already an exit status, 0 after -h and 2 after a refused command line, and
  // parseOptions has written its text to descriptor 2.
  if (!options) return options.error();
  // Handled before the server check, so that -version works without -server.
  if (options->Version) {
    (void)fd::WriteAll(1, "vantrel-agent " VANTREL_VERSION "\n");
    return 0;
  }

  log::SetLevel(options->LogLevel);
  if (options->Server.empty()) {
    log::Error("Server flag is required");
    return 1;
  }
  const std::string serverURL = normalizeURL(options->Server);

  // The ID is settled once, here. A host renamed later keeps reporting under it, while reportStats
  // reads the host name again in every cycle.
  std::string agentID = options->ID;
  if (agentID.empty()) {
    const Result<std::string> id = generateAgentID();
    if (!id) {
      log::Error("Failed to generate agent ID", {{"error", id.error()}});
      return 1;
    }
    agentID = *id;
  }
  // The token comes from a file so that it stays out of the process list.
  std::string token;
  if (!options->TokenFile.empty()) {
    Result<std::string> fromFile = secret::ReadTokenFile(options->TokenFile);
    // An unusable file named on the command line ends with status 2, like a refused command line;
    // the other failures in this function give 1.
    if (!fromFile) {
      log::Error("Failed to read token file", {{"error", fromFile.error()}});
      return 2;
    }
    token = std::move(*fromFile);
  }
  if (!options->CAFile.empty()) {
    if (const Status usable = checkCAFile(options->CAFile); !usable) {
      log::Error("Unusable CA file", {{"path", options->CAFile}, {"error", usable.error()}});
      return 2;
    }
  }
  log::Info("Starting agent", {{"id", agentID}});
  log::Info("Reporting configuration", {{"server", serverURL}, {"interval", options->Interval}});

  const auto collector = stats::Collector::New();
  // From here on the signals wait in the queue; the loop acts on them between cycles.
  auto signals = signal::SignalQueue::New({SIGINT, SIGTERM});
  if (!signals) {
    log::Error("Failed to watch for signals", {{"error", signals.error()}});
    return 1;
  }
  auto ticker = timeutil::Ticker::New(options->Interval);
  if (!ticker) {
    log::Error("Failed to start the ticker", {{"error", ticker.error()}});
    return 1;
  }
  // The token is moved out here, so nothing below may read it. Without -token-file it is empty.
  auto client = httpclient::Poster::New({.bearerToken = std::move(token), .caFile = options->CAFile});
  if (!client) {
    log::Error("Failed to create the HTTP client", {{"error", client.error()}});
    return 1;
  }

  // Captures by reference: the ID, URL, collector and client are locals of run and so outlive the
  // loop that calls this.
  const auto cycle = [&] { reportStats(agentID, serverURL, collector, **client); };
  // The first report goes out before the loop waits; otherwise the server would hear nothing for a
  // whole interval, 15 s by default.
  cycle();
  // A failed report does not end the loop, since reportStats only logs it; a signal or a failed
  // wait does.
  const Result<int> stopped = runLoop(**ticker, **signals, cycle);
  if (!stopped) {
    log::Error("Agent loop failed", {{"error", stopped.error()}});
    return 1;
  }
  log::Info("Agent shutting down gracefully");
  return 0;
}

}  // namespace
}  // namespace vantrel::agent

int main(int argc, char** argv) { return vantrel::agent::run(argc, argv); }
