/*
 * Serves the agent registry over HTTP: one operation takes in reports, two read records back as
 * JSON. A report passes the id checks, then decoding, then the store, and the first step that
 * fails answers and returns. Both reading operations format records through AppendAgentJSON, so a
 * listed agent and a fetched one look the same.
 */
#include "internal/api/api.hpp"

#include <utility>
#include <vector>

#include "internal/stats/stats.hpp"
#include "platform/http/answers.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace vantrel::api {
namespace {

// decodeReport is the report decoder with the registry's bound on host names: a longer one
// makes the report unacceptable like any other fault of the body.
Result<stats::Stats> decodeReport(std::string_view body) {
  Result<stats::Stats> stat = stats::Decode(body);
  // The decoder's own error passes through unchanged; a host name of exactly the limit is still
  // accepted.
  if (stat && stat->Hostname.size() > store::MaxHostnameBytes) {
    return Fail("hostname too long: " + std::to_string(stat->Hostname.size()) + " bytes, limit " +
                std::to_string(store::MaxHostnameBytes));
  }
  return stat;
}

}  // namespace

// The constructor is private, which std::make_unique could not reach, hence the plain new.
std::unique_ptr<Handler> Handler::New(store::Store& s) { return std::unique_ptr<Handler>(new Handler(s)); }

void Handler::ReportStats(http::Request& r, http::ResponseWriter& w) {
  log::Debug("Incoming stats report request",
             {{"method", r.Method()}, {"path", r.Path()}, {"remoteAddr", r.RemoteAddr()}});
  const std::string_view id = r.Query().Get("id");
  if (id.empty()) {
    log::Warn("Missing agent ID in stats report", {{"remoteAddr", r.RemoteAddr()}});
    http::PlainError(w, 400, "missing agent id");
    return;
  }
  // Checked before the id is logged whole anywhere; this branch logs only a cut form of it.
  if (id.size() > store::MaxIDBytes) {
    log::Warn("Agent ID too long in stats report",
              {{"agentID", text::LogCut(id)}, {"remoteAddr", r.RemoteAddr()}});
    http::PlainError(w, 400, "agent id too long");
    return;
  }
  Result<stats::Stats> stat = decodeReport(r.Body());
  if (!stat) {
    // The decoder's reason goes to the log alone; the client gets a fixed text.
    log::Error("Invalid request body in stats report", {{"agentID", id}, {"error", stat.error()}});
    http::PlainError(w, 400, "invalid request body");
    return;
  }
  log::Debug("Updating agent stats",
             {{"agentID", id}, {"hostname", stat->Hostname}, {"cpu", stat->CPUUsage}});
  if (const Status stored = store_.UpdateAgent(id, *stat); !stored) {
    // The registry logs the first refusal of an episode at WARN; each one is a DEBUG line here.
    log::Debug("Stats report refused", {{"agentID", id}, {"error", stored.error()}});
    http::PlainError(w, 503, "agent limit reached");
    return;
  }
  http::JSON(w, R"({"status":"ok"})");
  log::Debug("Stats report processed successfully", {{"agentID", id}});
}

void Handler::ListAgents(http::Request& r, http::ResponseWriter& w) {
  log::Debug("Incoming list agents request",
             {{"method", r.Method()}, {"path", r.Path()}, {"remoteAddr", r.RemoteAddr()}});
  log::Debug("Retrieving all agents");
  // The snapshot holds shared references, so a record deleted from the registry meanwhile stays
  // valid until it is written.
  const std::vector<store::AgentRef> agents = store_.GetAllAgents();
  // The JSON answer form, streamed one record at a time: beside the snapshot, a listing holds
  // only the writer's buffer and one record's text, however large the fleet.
  w.Headers().Set("Content-Type", "application/json");
  // The status is settled before any record is written, so a later failure can only end the
  // output, not turn into an error answer.
  w.WriteHeader(200);
  std::string piece;
  Status sent = w.Write("[");
  // With no agents the loop is skipped and the body is "[]" and a newline.
  for (std::size_t i = 0; sent && i < agents.size(); ++i) {
    piece.clear();
    // The comma leads each record but the first, so two records go out as "[", "{..}", ",{..}",
    // "]" and none trails.
    if (i > 0) {
      piece.push_back(',');
    }
    AppendAgentJSON(piece, *agents[i]);
    sent = w.Write(piece);
  }
  if (sent) {
    (void)w.Write("]\n");
  }
  log::Debug("All agents listed successfully", {{"count", agents.size()}});
}

void Handler::GetAgent(http::Request& r, http::ResponseWriter& w) {
  log::Debug("Incoming get agent request",
             {{"method", r.Method()}, {"path", r.Path()}, {"remoteAddr", r.RemoteAddr()}});
  const std::string id = r.UnescapedPathValue("id");
  log::Debug("Retrieving agent stats", {{"agentID", id}});
  // A null reference means no such agent. An empty or overlong id needs no check of its own here,
  // as the lookup only reads.
  const store::AgentRef agent = store_.GetAgent(id);
  if (!agent) {
    log::Warn("Agent not found", {{"agentID", id}});
    http::PlainError(w, 404, "agent not found");
    return;
  }
  std::string body;
  AppendAgentJSON(body, *agent);
  http::JSON(w, body);
  log::Debug("Agent stats retrieved successfully", {{"agentID", id}});
}

// Appends without clearing the string first; ListAgents relies on this to keep the comma it has
// already put there.
void AppendAgentJSON(std::string& out, const store::AgentStats& agent) {
  json::Writer w(out);
  w.BeginObject();
  w.Key("ID");
  w.String(agent.ID);
  w.Key("Hostname");
  w.String(agent.Hostname);
  w.Key("CPUUsage");
  w.Float(agent.CPUUsage);
  w.Key("RAMUsage");
  w.Uint(agent.RAMUsage);
  w.Key("RAMTotal");
  w.Uint(agent.RAMTotal);
  w.Key("DiskUsage");
  w.Uint(agent.DiskUsage);
  w.Key("DiskTotal");
  w.Uint(agent.DiskTotal);
  w.Key("LastSeen");
  w.Time(agent.LastSeen);
  w.EndObject();
}

}  // namespace vantrel::api
