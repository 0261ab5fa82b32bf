#pragma once

#include <memory>
#include <string>

#include "internal/store/store.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace vantrel::api {

// Handler is the JSON API: agents report through it, scripts list and fetch agents. It keeps
// no state of its own beside the registry, so its operations may run on many connections at
// once. Every answer is http::JSON (status 200) or a plain-text http::PlainError; a failure to
// write the answer (the client went away) is ignored.
class Handler {
 public:
  // New builds the handler set over the registry, which must outlive it.
  static std::unique_ptr<Handler> New(store::Store& s);

  // ReportStats (POST /api/report?id=ID) decodes the body as one report and stores it:
  // 200 {"status":"ok"}; 400 "missing agent id" for an absent or empty id; 400 "agent id too
  // long" for one over store::MaxIDBytes (both before the body is read); 400 "invalid request
  // body" when the body is no acceptable report, a host name over store::MaxHostnameBytes
  // included; 503 "agent limit reached" for a new agent when the registry is full. Every
  // refusal leaves the registry untouched.
  void ReportStats(http::Request& r, http::ResponseWriter& w);
  // ListAgents (GET /api/agents) answers the array of every record, in no fixed order, from
  // one snapshot of the registry, streamed record by record (chunked once past the writer's
  // first buffer); it stops at the first failed write.
  void ListAgents(http::Request& r, http::ResponseWriter& w);
  // GetAgent (GET /api/agents/{id}) answers the record of the path's id, or 404 "agent not
  // found". The id is decoded once where the router left it escaped, so "x%2Fy" finds "x/y".
  void GetAgent(http::Request& r, http::ResponseWriter& w);

 private:
  explicit Handler(store::Store& s) : store_(s) {}

  store::Store& store_;
};

// AppendAgentJSON appends the compact JSON object of one record, keys in field order:
// {"ID":..,"Hostname":..,"CPUUsage":..,"RAMUsage":..,"RAMTotal":..,"DiskUsage":..,
// "DiskTotal":..,"LastSeen":".."}. Stored figures are finite (the report decoder refuses
// others); a non-finite CPU figure would be written as null.
void AppendAgentJSON(std::string& out, const store::AgentStats& agent);

}  // namespace vantrel::api
