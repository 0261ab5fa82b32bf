/*
 * Carries one report from host name to snapshot, encoded body and POST, stopping with one error
 * line at the first step that fails. It keeps no state of its own between calls; the collector and
 * the client belong to the caller and serve every cycle.
 */
#include "cmd/agent/report.hpp"

#include <string>

#include "cmd/agent/format.hpp"
#include "cmd/agent/hostname.hpp"
#include "cmd/agent/url.hpp"
#include "internal/stats/stats.hpp"
#include "platform/log/log.hpp"

namespace vantrel::agent {

void reportStats(std::string_view agentID, std::string_view serverURL, const stats::Collector& collector,
                 httpclient::Poster& client) {
  // Read in every cycle, so a renamed host shows in the next snapshot while the ID in the URL
  // stays the same.
  const std::string hostname = osHostname().value_or(std::string(agentID));

  const Result<stats::Stats> snapshot = collector.Collect(hostname);
  if (!snapshot) {
    log::Error("Error collecting stats",
               {{"agentID", agentID}, {"hostname", hostname}, {"error", snapshot.error()}});
    return;
  }
  const Result<std::string> body = stats::Encode(*snapshot);
  if (!body) {
    log::Error("Error marshaling stats", {{"agentID", agentID}, {"error", body.error()}});
    return;
  }

  const std::string url = reportURL(serverURL, agentID);
  log::Debug("Sending stats report", {{"agentID", agentID}, {"url", url}, {"bodySize", body->size()}});
  const Result<long> status = client.Post(url, "application/json", *body);
  if (!status) {
    log::Error("Error reporting stats", {{"agentID", agentID}, {"url", url}, {"error", status.error()}});
    return;
  }
  // Only 200 counts as success; a 204 would be logged as an error too.
  if (*status != 200) {
    log::Error("Server returned non-OK status",
               {{"agentID", agentID}, {"statusCode", *status}, {"url", url}});
    return;
  }
  // formatBytes shapes this log line only, for example 1610612736 as "1.5 GB"; the body was
  // encoded from the snapshot itself.
  log::Debug("Stats reported successfully", {{"agentID", agentID},
                                             {"cpu", snapshot->CPUUsage},
                                             {"ramUsage", formatBytes(snapshot->RAMUsage)},
                                             {"ramTotal", formatBytes(snapshot->RAMTotal)},
                                             {"diskUsage", formatBytes(snapshot->DiskUsage)},
                                             {"diskTotal", formatBytes(snapshot->DiskTotal)}});
}

}  // namespace vantrel::agent
