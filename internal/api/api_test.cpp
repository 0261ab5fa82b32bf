#include "internal/api/api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/log/log_capture_test.hpp"
#include "platform/http/recorder.hpp"

namespace vantrel::api {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::int64_t second = 1'000'000'000;
constexpr std::int64_t base = 1797760800 * second;  // 2026-12-20T10:00:00Z

constexpr std::string_view fullReport =
    R"({"cpu_usage":12.5,"ram_usage":1073741824,"ram_total":4294967296,"disk_usage":21474836480,)"
    R"("disk_total":107374182400,"timestamp":"2026-12-20T09:59:59Z","hostname":"web-1"})";

class APITest : public ::testing::Test {
 protected:
  explicit APITest(int offsetSeconds = 3600)
      : registry_(store::Store::New([offsetSeconds] {
          return timeutil::Time::FromUnix(base + 250'000'000, offsetSeconds);
        })),
        api_(Handler::New(*registry_)) {}

  http::Recorder report(std::string target, std::string body) {
    http::Request r = http::NewRequest("POST", std::move(target), {}, std::move(body), "127.0.0.1:41234");
    http::Recorder w;
    api_->ReportStats(r, w);
    return w;
  }
  http::Recorder list() {
    http::Request r = http::NewRequest("GET", "/api/agents");
    http::Recorder w;
    api_->ListAgents(r, w);
    return w;
  }
  http::Recorder get(std::string id, std::string target = "/api/agents/x") {
    http::Request r = http::NewRequest("GET", std::move(target));
    r.SetPathValue("id", std::move(id));
    http::Recorder w;
    api_->GetAgent(r, w);
    return w;
  }

  static void expectPlainError(const http::Recorder& w, int status, const std::string& message) {
    EXPECT_EQ(w.Code(), status);
    EXPECT_EQ(w.Headers().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.Headers().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.Body(), message + "\n");
  }
  static void expectJSON(const http::Recorder& w, const std::string& value) {
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Headers().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.Body(), value + "\n");
  }

  std::unique_ptr<store::Store> registry_;
  std::unique_ptr<Handler> api_;
};

TEST_F(APITest, ReportIsStoredAndServed) {
  expectJSON(report("/api/report?id=web", std::string(fullReport)), R"({"status":"ok"})");

  const std::string record =
      R"({"ID":"web","Hostname":"web-1","CPUUsage":12.5,"RAMUsage":1073741824,"RAMTotal":4294967296,)"
      R"("DiskUsage":21474836480,"DiskTotal":107374182400,"LastSeen":"2026-12-20T11:00:00.25+01:00"})";
  expectJSON(get("web"), record);
  expectJSON(list(), "[" + record + "]");
}

TEST_F(APITest, AgentIDComesFromTheFirstDecodableQueryValue) {
  const struct {
    std::string query;
    std::string id;
  } cases[] = {
      {"id=a&id=b", "a"},
      {"id=a+b%21", "a b!"},
      {"id=%zz&id=second", "second"},
      {"x=1;id=bad&id=good", "good"},
      {"ID=upper&id=lower", "lower"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    expectJSON(report("/api/report?" + c.query, "{}"), R"({"status":"ok"})");
    EXPECT_NE(registry_->GetAgent(c.id), nullptr);
  }
  EXPECT_EQ(registry_->GetAllAgents().size(), std::size(cases));
}

TEST_F(APITest, RejectedReportsChangeNothing) {
  ASSERT_EQ(report("/api/report?id=web", std::string(fullReport)).Code(), 200);
  const store::AgentRef before = registry_->GetAgent("web");

  const struct {
    std::string target;
    std::string body;
    std::string message;
  } cases[] = {
      {"/api/report", std::string(fullReport), "missing agent id"},
      {"/api/report?id=", std::string(fullReport), "missing agent id"},
      {"/api/report?ID=web", std::string(fullReport), "missing agent id"},
      {"/api/report?id=%zz", std::string(fullReport), "missing agent id"},
      {"/api/report?id=web", "", "invalid request body"},
      {"/api/report?id=web", "[]", "invalid request body"},
      {"/api/report?id=web", "not json", "invalid request body"},
      {"/api/report?id=web", R"({"hostname":"evil","ram_total":1.5})", "invalid request body"},
      {"/api/report?id=web", R"({"hostname":"evil","cpu_usage":"1"})", "invalid request body"},
      {"/api/report?id=new", R"({"timestamp":42})", "invalid request body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    expectPlainError(report(c.target, c.body), 400, c.message);
  }
  EXPECT_EQ(registry_->GetAgent("web"), before);
  EXPECT_EQ(registry_->GetAllAgents().size(), 1u);
}

TEST_F(APITest, EmptyAndNullReportsStoreZeros) {
  for (const char* body : {"{}", "null", R"({"extra":{"nested":[1,2]}} and then some)"}) {
    SCOPED_TRACE(body);
    expectJSON(report("/api/report?id=zero", body), R"({"status":"ok"})");
    expectJSON(get("zero"),
               R"({"ID":"zero","Hostname":"","CPUUsage":0,"RAMUsage":0,"RAMTotal":0,"DiskUsage":0,)"
               R"("DiskTotal":0,"LastSeen":"2026-12-20T11:00:00.25+01:00"})");
  }
}

TEST_F(APITest, QueriesAnswerJSON) {
  expectJSON(list(), "[]");
  expectPlainError(get("web"), 404, "agent not found");

  ASSERT_EQ(report("/api/report?id=%3Cb", R"({"hostname":"<x>&\u2028","cpu_usage":0.1})").Code(), 200);
  ASSERT_EQ(report("/api/report?id=other", R"({"cpu_usage":100})").Code(), 200);
  const std::string lt =
      R"({"ID":"\u003cb","Hostname":"\u003cx\u003e\u0026\u2028","CPUUsage":0.1,"RAMUsage":0,)"
      R"("RAMTotal":0,"DiskUsage":0,"DiskTotal":0,"LastSeen":"2026-12-20T11:00:00.25+01:00"})";
  const std::string other =
      R"({"ID":"other","Hostname":"","CPUUsage":100,"RAMUsage":0,"RAMTotal":0,"DiskUsage":0,)"
      R"("DiskTotal":0,"LastSeen":"2026-12-20T11:00:00.25+01:00"})";
  // The query string of a single-agent URL plays no part.
  expectJSON(get("<b", "/api/agents/%3Cb?id=other"), lt);
  const http::Recorder all = list();
  EXPECT_THAT(all.Body(), AnyOf("[" + lt + "," + other + "]\n", "[" + other + "," + lt + "]\n"));
  expectPlainError(get("OTHER"), 404, "agent not found");
}

class APIUTCTest : public APITest {
 protected:
  APIUTCTest() : APITest(0) {}
};

TEST_F(APIUTCTest, LastSeenInUTCEndsInZ) {
  ASSERT_EQ(report("/api/report?id=u", "{}").Code(), 200);
  EXPECT_THAT(get("u").Body(), HasSubstr(R"("LastSeen":"2026-12-20T10:00:00.25Z"})"));
}

TEST_F(APITest, LogsEachStepInOrder) {
  testing::LogCapture logs;
  report("/api/report?id=web", std::string(fullReport));
  EXPECT_THAT(logs.Take(),
              ElementsAre("DEBUG Incoming stats report request method=POST path=/api/report "
                          "remoteAddr=127.0.0.1:41234",
                          "DEBUG Updating agent stats agentID=web hostname=web-1 cpu=12.5",
                          "DEBUG Agent stats updated agentID=web hostname=web-1 cpu=12.5",
                          "DEBUG Stats report processed successfully agentID=web"));

  report("/api/report?x=1", "{}");
  EXPECT_THAT(logs.Take(), ElementsAre(StartsWith("DEBUG Incoming stats report request"),
                                       "WARN Missing agent ID in stats report remoteAddr=127.0.0.1:41234"));

  report("/api/report?id=web", R"({"ram_total":1.5})");
  EXPECT_THAT(logs.Take(),
              ElementsAre(StartsWith("DEBUG Incoming stats report request"),
                          "ERROR Invalid request body in stats report agentID=web "
                          R"x(error="json: cannot decode \"1.5\" into ram_total (unsigned integer)")x"));

  get("web");
  get("nope");
  list();
  EXPECT_THAT(logs.Take(),
              ElementsAre("DEBUG Incoming get agent request method=GET path=/api/agents/x "
                          "remoteAddr=192.0.2.1:1234",
                          "DEBUG Retrieving agent stats agentID=web",
                          "DEBUG Agent retrieved agentID=web hostname=web-1",
                          "DEBUG Agent stats retrieved successfully agentID=web",
                          StartsWith("DEBUG Incoming get agent request"),
                          "DEBUG Retrieving agent stats agentID=nope",
                          "DEBUG Agent not found agentID=nope",
                          "WARN Agent not found agentID=nope",
                          "DEBUG Incoming list agents request method=GET path=/api/agents "
                          "remoteAddr=192.0.2.1:1234",
                          "DEBUG Retrieving all agents",
                          "DEBUG All agents retrieved count=1",
                          "DEBUG All agents listed successfully count=1"));
}

// A client that is gone before the answer is written changes nothing about the report.
TEST_F(APITest, VanishedClientStillStoresTheReport) {
  testing::LogCapture logs;
  http::Request r = http::NewRequest("POST", "/api/report?id=gone", {}, "{}");
  http::Recorder w;
  w.FailAfter(0);
  api_->ReportStats(r, w);
  EXPECT_EQ(logs.Take().back(), "DEBUG Stats report processed successfully agentID=gone");
  EXPECT_NE(registry_->GetAgent("gone"), nullptr);
}

}  // namespace
}  // namespace vantrel::api
