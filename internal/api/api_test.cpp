/*
 * Drives the report, list and single-agent handlers directly, without a router, and checks status,
 * headers, exact body bytes, stored state and log lines. A fixture pairs a store that has a fixed
 * clock with a handler built on it, so LastSeen is predictable down to the fraction. Tests post
 * reports through the fixture, then read them back through the query handlers or straight from the
 * registry. Separate set-ups cover the agent limit, a UTC clock and clients whose connection fails
 * while the answer is written.
 */
#include "internal/api/api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/http/recorder.hpp"
#include "platform/log/log_capture_test.hpp"

namespace vantrel::api {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::int64_t second = 1'000'000'000;
// Nanoseconds since the Unix epoch, the unit the clock below passes to FromUnix.
constexpr std::int64_t base = 1797760800 * second;  // 2026-12-20T10:00:00Z

// The timestamp here differs on purpose from the fixture's clock, so a test can tell which of the
// two ends up in LastSeen.
constexpr std::string_view fullReport =
    R"({"cpu_usage":12.5,"ram_usage":1073741824,"ram_total":4294967296,"disk_usage":21474836480,)"
    R"("disk_total":107374182400,"timestamp":"2026-12-20T09:59:59Z","hostname":"web-1"})";

class APITest : public ::testing::Test {
 protected:
  // The clock stands still at base plus 250 ms. With the default offset of 3600 seconds,
  // 10:00:00.25Z is rendered as 11:00:00.25+01:00, the LastSeen that the expected records carry.
  explicit APITest(int offsetSeconds = 3600)
      : registry_(store::Store::New(
            [offsetSeconds] { return timeutil::Time::FromUnix(base + 250'000'000, offsetSeconds); })),
        api_(Handler::New(*registry_)) {}

  // The fixed remote address is the one the log assertions expect in remoteAddr; list and get
  // leave it out and so show the request builder's default instead.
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
  // No router runs here, so the path value is set by hand. The handler looks up id alone, and
  // target matters only for the logged path.
  http::Recorder get(std::string id, std::string target = "/api/agents/x") {
    http::Request r = http::NewRequest("GET", std::move(target));
    r.SetPathValue("id", std::move(id));
    http::Recorder w;
    api_->GetAgent(r, w);
    return w;
  }

  // The answer carries one newline after the message, so callers pass the message without it.
  static void expectPlainError(const http::Recorder& w, int status, const std::string& message) {
    EXPECT_EQ(w.Code(), status);
    EXPECT_EQ(w.Headers().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.Headers().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.Body(), message + "\n");
  }
  // Compares the body as text, not as parsed JSON, so field order, number format and escaping are
  // all pinned, along with the closing newline.
  static void expectJSON(const http::Recorder& w, const std::string& value) {
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Headers().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.Body(), value + "\n");
  }

  // Declared before api_ because members are initialised in this order and the handler is built
  // from *registry_; destruction runs in reverse, so the store also outlives the handler.
  std::unique_ptr<store::Store> registry_;
  std::unique_ptr<Handler> api_;
};

TEST_F(APITest, ReportIsStoredAndServed) {
  expectJSON(report("/api/report?id=web", std::string(fullReport)), R"({"status":"ok"})");

  // LastSeen is the store's clock reading, not the 09:59:59Z that the report sent as its
  // timestamp.
  const std::string record =
      R"({"ID":"web","Hostname":"web-1","CPUUsage":12.5,"RAMUsage":1073741824,"RAMTotal":4294967296,)"
      R"("DiskUsage":21474836480,"DiskTotal":107374182400,"LastSeen":"2026-12-20T11:00:00.25+01:00"})";
  expectJSON(get("web"), record);
  expectJSON(list(), "[" + record + "]");
}

TEST_F(APITest, AgentIDComesFromTheFirstDecodableQueryValue) {
  // Each row pins one parsing rule: the first value wins, plus and percent escapes are decoded, a
  // pair with a broken escape is skipped, a piece containing a semicolon is dropped whole, and the
  // name id is case-sensitive.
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
  // The five expected IDs are distinct, so an equal count shows that no report was also stored
  // under a rejected value such as "bad" or "upper".
  EXPECT_EQ(registry_->GetAllAgents().size(), std::size(cases));
}

TEST_F(APITest, RejectedReportsChangeNothing) {
  ASSERT_EQ(report("/api/report?id=web", std::string(fullReport)).Code(), 200);
  // Taken before the refused reports, to be compared with a fresh lookup once they have run.
  const store::AgentRef before = registry_->GetAgent("web");

  // The first four rows have a valid body and fail on the ID; the others have an ID and fail on
  // the body. The rows with hostname "evil" hold one good field beside a bad one, so a partly
  // decoded report that got stored would show up.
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
  // Still one agent: the row with id=new failed on its timestamp and must not have created a
  // record.
  EXPECT_EQ(registry_->GetAllAgents().size(), 1u);
}

TEST_F(APITest, EmptyAndNullReportsStoreZeros) {
  // Missing fields become zeros, a JSON null counts as an empty report, unknown fields are
  // ignored, and text after the first JSON value is not an error.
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
  // Either order of the two records is accepted, so the test does not tie the list to an ordering.
  const http::Recorder all = list();
  EXPECT_THAT(all.Body(), AnyOf("[" + lt + "," + other + "]\n", "[" + other + "," + lt + "]\n"));
  // The agent is stored as "other", so this lookup shows that IDs are matched case-sensitively.
  expectPlainError(get("OTHER"), 404, "agent not found");
}

// IDs are bounded after percent-decoding, host names after JSON decoding; a refused report
// stores nothing and says why in its log line.
TEST_F(APITest, RecordBoundsAreCheckedAfterDecoding) {
  // Each %41 is three characters for one "A", so escaped256 is 768 characters long yet decodes to
  // exactly 256 bytes, the longest ID accepted.
  std::string escaped256, escaped257;
  for (int i = 0; i < 256; ++i) escaped256 += "%41";
  escaped257 = escaped256 + "%41";
  const std::string longHost = std::string(257, 'h');
  // A euro sign takes three bytes in UTF-8, so 85 of them come to 255 bytes, one under the limit;
  // one more would make 258.
  std::string euros85;
  for (int i = 0; i < 85; ++i) euros85 += "\\u20ac";
  const struct {
    std::string query;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"id=" + std::string(256, 'a'), "{}", 200, R"({"status":"ok"})"},
      {"id=" + escaped256, "{}", 200, R"({"status":"ok"})"},
      {"id=" + std::string(257, 'b'), "{}", 400, "agent id too long"},
      {"id=" + escaped257, "{}", 400, "agent id too long"},
      {"id=h256", R"({"hostname":")" + std::string(256, 'h') + R"("})", 200, R"({"status":"ok"})"},
      {"id=h257", R"({"hostname":")" + longHost + R"("})", 400, "invalid request body"},
      // 510 bytes of JSON escapes, 255 bytes once decoded.
      {"id=esc", R"({"hostname":")" + euros85 + R"("})", 200, R"({"status":"ok"})"},
  };
  for (const auto& c : cases) {
    // Only the first 20 characters go into the trace, which keeps failure output readable with IDs
    // of hundreds of bytes.
    SCOPED_TRACE(c.query.substr(0, 20) + " " + c.body.substr(0, 20));
    const http::Recorder w = report("/api/report?" + c.query, c.body);
    if (c.status == 200) {
      expectJSON(w, c.answer);
    } else {
      expectPlainError(w, c.status, c.answer);
    }
  }
  // One record for each of the four rows answered 200: 256 times "a", 256 times "A", h256 and esc.
  EXPECT_EQ(registry_->GetAllAgents().size(), 4u);
  EXPECT_EQ(registry_->GetAgent("esc")->Hostname.size(), 255u);
  EXPECT_EQ(registry_->GetAgent("h257"), nullptr);
  EXPECT_EQ(registry_->GetAgent(std::string(257, 'b')), nullptr);

  // The capture starts after the table has run, so the lines expected below come from the next two
  // reports alone.
  testing::LogCapture logs;
  report("/api/report?id=" + escaped257, "{}");
  report("/api/report?id=h257", R"({"hostname":")" + longHost + R"("})");
  // An overlong ID appears cut to its first 64 bytes, while the host name is not repeated at all:
  // the log gives just its length and the limit.
  EXPECT_THAT(logs.Take(), ElementsAre(StartsWith("DEBUG Incoming stats report request"),
                                       "WARN Agent ID too long in stats report agentID=" +
                                           std::string(64, 'A') + " remoteAddr=127.0.0.1:41234",
                                       StartsWith("DEBUG Incoming stats report request"),
                                       "ERROR Invalid request body in stats report agentID=h257 "
                                       R"(error="hostname too long: 257 bytes, limit 256")"));
}

// Builds its own store instead of using the fixture, because the limit is an option given when the
// store is created. The second ID is refused while the table is full, yet a repeat report from the
// first still succeeds, as it needs no new entry.
TEST(APILimitTest, NewAgentBeyondTheLimitGets503AndKnownOnesGoOn) {
  auto registry = store::Store::New({.maxAgents = 1});
  auto api = Handler::New(*registry);
  const auto post = [&](std::string id) {
    http::Request r = http::NewRequest("POST", "/api/report?id=" + id, {}, std::string(fullReport));
    http::Recorder w;
    api->ReportStats(r, w);
    return w;
  };
  EXPECT_EQ(post("first").Code(), 200);
  const http::Recorder refused = post("second");
  EXPECT_EQ(refused.Code(), 503);
  EXPECT_EQ(refused.Headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.Body(), "agent limit reached\n");
  EXPECT_EQ(post("first").Code(), 200);
  EXPECT_EQ(registry->GetAgent("second"), nullptr);
  EXPECT_EQ(registry->GetAllAgents().size(), 1u);
}

// PieceWriter keeps what a handler writes and the largest single Write, and can fail from a
// given write on, as a client that has gone away.
class PieceWriter final : public http::ResponseWriter {
 public:
  http::HeaderMap& Headers() override { return headers; }
  // Keeps the first status and ignores later ones. Write does not fill in a default, so a status
  // of 200 proves that the handler called WriteHeader itself.
  void WriteHeader(int s) override { status = status ? status : s; }
  Status Write(std::string_view bytes) override {
    // Counted before the failure check, so the failing write is included: with failFrom at 3,
    // three writes succeed and the fourth raises the count to 4 and fails.
    ++writes;
    if (writes > failFrom) return Fail("write: broken pipe");
    largest = std::max(largest, bytes.size());
    body.append(bytes);
    return {};
  }
  Status Flush() override { return {}; }

  http::HeaderMap headers;
  int status = 0;
  std::string body;
  std::size_t largest = 0;
  std::size_t writes = 0;
  // The largest possible value, so by default no write fails.
  std::size_t failFrom = SIZE_MAX;
};

// The list is written one record at a time, so however large the fleet, no write carries more
// than one record; and it stops at the first failed write.
TEST_F(APITest, ListIsStreamedRecordByRecord) {
  // At 200 bytes the name stays under the 256-byte bound when it is received; it grows only when
  // the answer is encoded.
  const std::string host(200, '<');  // 1,200 bytes once escaped
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(report("/api/report?id=a" + std::to_string(i), R"({"hostname":")" + host + R"("})").Code(),
              200);
  }
  PieceWriter w;
  http::Request r = http::NewRequest("GET", "/api/agents");
  api_->ListAgents(r, w);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  // 2,000 records of more than 1,200 bytes each exceed 2.4 million bytes, so a body this large
  // cannot have lost many records.
  EXPECT_GT(w.body.size(), 2'000'000u);
  // One record fits in 1,500 bytes, but two would need over 2,400, so this bound fails as soon as
  // records are joined into one write.
  EXPECT_LT(w.largest, 1500u);
  http::Recorder whole = list();
  EXPECT_EQ(w.body.size(), whole.Body().size());
  EXPECT_TRUE(w.body.starts_with("[{\"ID\":\"a"));
  EXPECT_TRUE(w.body.ends_with("\"}]\n"));

  PieceWriter gone;
  gone.failFrom = 3;
  api_->ListAgents(r, gone);
  // Exactly one write past the three that succeeded: after the first error the handler must not
  // try the remaining records.
  EXPECT_EQ(gone.writes, 4u);
}

// Same fixture with a clock offset of zero, for the one case where the zone is written
// differently.
class APIUTCTest : public APITest {
 protected:
  APIUTCTest() : APITest(0) {}
};

TEST_F(APIUTCTest, LastSeenInUTCEndsInZ) {
  ASSERT_EQ(report("/api/report?id=u", "{}").Code(), 200);
  EXPECT_THAT(get("u").Body(), HasSubstr(R"("LastSeen":"2026-12-20T10:00:00.25Z"})"));
}

// Take hands over the lines gathered since the previous call, so each block below lists just its
// own requests. Exact lines and ElementsAre mean that an added, dropped or reordered log call
// breaks this test.
TEST_F(APITest, LogsEachStepInOrder) {
  testing::LogCapture logs;
  report("/api/report?id=web", std::string(fullReport));
  EXPECT_THAT(logs.Take(), ElementsAre("DEBUG Incoming stats report request method=POST path=/api/report "
                                       "remoteAddr=127.0.0.1:41234",
                                       "DEBUG Updating agent stats agentID=web hostname=web-1 cpu=12.5",
                                       "DEBUG Agent stats updated agentID=web hostname=web-1 cpu=12.5",
                                       "DEBUG Stats report processed successfully agentID=web"));

  report("/api/report?x=1", "{}");
  EXPECT_THAT(logs.Take(), ElementsAre(StartsWith("DEBUG Incoming stats report request"),
                                       "WARN Missing agent ID in stats report remoteAddr=127.0.0.1:41234"));

  // 1.5 is valid JSON but not an unsigned integer, so decoding fails and the error names the
  // field. The expected text contains a parenthesis followed by a quote, which would end a plain
  // raw string; hence the x delimiter.
  report("/api/report?id=web", R"({"ram_total":1.5})");
  EXPECT_THAT(logs.Take(),
              ElementsAre(StartsWith("DEBUG Incoming stats report request"),
                          "ERROR Invalid request body in stats report agentID=web "
                          R"x(error="json: cannot decode \"1.5\" into ram_total (unsigned integer)")x"));

  get("web");
  get("nope");
  // The count in the last line is 1 because neither the refused reports nor the failed lookup of
  // "nope" added an agent.
  list();
  EXPECT_THAT(
      logs.Take(),
      ElementsAre("DEBUG Incoming get agent request method=GET path=/api/agents/x "
                  "remoteAddr=192.0.2.1:1234",
                  "DEBUG Retrieving agent stats agentID=web",
                  "DEBUG Agent retrieved agentID=web hostname=web-1",
                  "DEBUG Agent stats retrieved successfully agentID=web",
                  StartsWith("DEBUG Incoming get agent request"), "DEBUG Retrieving agent stats agentID=nope",
                  "DEBUG Agent not found agentID=nope", "WARN Agent not found agentID=nope",
                  "DEBUG Incoming list agents request method=GET path=/api/agents "
                  "remoteAddr=192.0.2.1:1234",
                  "DEBUG Retrieving all agents", "DEBUG All agents retrieved count=1",
                  "DEBUG All agents listed successfully count=1"));
}

// A client that is gone before the answer is written changes nothing about the report.
TEST_F(APITest, VanishedClientStillStoresTheReport) {
  testing::LogCapture logs;
  http::Request r = http::NewRequest("POST", "/api/report?id=gone", {}, "{}");
  http::Recorder w;
  w.FailAfter(0);
  api_->ReportStats(r, w);
  // The closing success line is still expected, so a failed answer must neither stop the handler
  // early nor be logged after it.
  EXPECT_EQ(logs.Take().back(), "DEBUG Stats report processed successfully agentID=gone");
  EXPECT_NE(registry_->GetAgent("gone"), nullptr);
}

}  // namespace
}  // namespace vantrel::api
