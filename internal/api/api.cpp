#include "internal/api/api.hpp"

#include <utility>
#include <vector>

#include "internal/stats/stats.hpp"
#include "platform/http/answers.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace vantrel::api {

std::unique_ptr<Handler> Handler::New(store::Store& s) {
  return std::unique_ptr<Handler>(new Handler(s));
}

void Handler::ReportStats(http::Request& r, http::ResponseWriter& w) {
  log::Debug("Incoming stats report request",
             {{"method", r.Method()}, {"path", r.Path()}, {"remoteAddr", r.RemoteAddr()}});
  const std::string_view id = r.Query().Get("id");
  if (id.empty()) {
    log::Warn("Missing agent ID in stats report", {{"remoteAddr", r.RemoteAddr()}});
    http::Error(w, 400, "missing agent id");
    return;
  }
  Result<stats::Stats> stat = stats::Decode(r.Body());
  if (!stat) {
    log::Error("Invalid request body in stats report", {{"agentID", id}, {"error", stat.error()}});
    http::Error(w, 400, "invalid request body");
    return;
  }
  log::Debug("Updating agent stats",
             {{"agentID", id}, {"hostname", stat->Hostname}, {"cpu", stat->CPUUsage}});
  store_.UpdateAgent(id, *stat);
  http::JSON(w, R"({"status":"ok"})");
  log::Debug("Stats report processed successfully", {{"agentID", id}});
}

void Handler::ListAgents(http::Request& r, http::ResponseWriter& w) {
  log::Debug("Incoming list agents request",
             {{"method", r.Method()}, {"path", r.Path()}, {"remoteAddr", r.RemoteAddr()}});
  log::Debug("Retrieving all agents");
  const std::vector<store::AgentRef> agents = store_.GetAllAgents();
  std::string body = "[";
  for (const store::AgentRef& agent : agents) {
    if (body.size() > 1) {
      body.push_back(',');
    }
    AppendAgentJSON(body, *agent);
  }
  body.push_back(']');
  http::JSON(w, body);
  log::Debug("All agents listed successfully", {{"count", agents.size()}});
}

void Handler::GetAgent(http::Request& r, http::ResponseWriter& w) {
  log::Debug("Incoming get agent request",
             {{"method", r.Method()}, {"path", r.Path()}, {"remoteAddr", r.RemoteAddr()}});
  const std::string id = r.UnescapedPathValue("id");
  log::Debug("Retrieving agent stats", {{"agentID", id}});
  const store::AgentRef agent = store_.GetAgent(id);
  if (!agent) {
    log::Warn("Agent not found", {{"agentID", id}});
    http::Error(w, 404, "agent not found");
    return;
  }
  std::string body;
  AppendAgentJSON(body, *agent);
  http::JSON(w, body);
  log::Debug("Agent stats retrieved successfully", {{"agentID", id}});
}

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
