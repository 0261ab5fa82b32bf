/*
 * Checks the exposition against exact text and the collecting code against recorded requests. Two
 * helpers carry the exposition tests: one builds an agent with fixed figures, the other runs
 * WriteExposition into a string. Handler tests drive a real store and session manager through one
 * movable clock, which the lambdas hold by reference, so that advancing a local variable ages
 * sessions, agents and deletions together. Only the process test reads the real system; the others
 * use fixed or empty process figures.
 */
#include "internal/metrics/metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/http/recorder.hpp"
#include "platform/log/log_capture_test.hpp"
#include "platform/text/text.hpp"

namespace vantrel::metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Nanoseconds in a second, the unit that FromUnix takes in these tests.
constexpr std::int64_t second = 1'000'000'000;
constexpr std::int64_t base = 1797760800 * second;  // 2026-12-20T10:00:00Z

// The figures are given by position, so they depend on the field order of AgentStats: 12.5 percent
// CPU, 1 of 4 GiB memory and 20 of 100 GiB disk. They are the same for every agent, so tests tell
// agents apart by ID, host name and time only.
store::AgentRef agent(std::string id, std::string hostname, timeutil::Time lastSeen) {
  return std::make_shared<const store::AgentStats>(store::AgentStats{
      std::move(id), std::move(hostname), 12.5, 1073741824, 4294967296, 21474836480, 107374182400, lastSeen});
}

// Joins the pieces handed to the sink into one text, and records their sizes if pieces is given.
// Its sink never fails, so a failed status is an error of the exposition itself; tests of failing
// sinks call WriteExposition directly.
std::string expose(std::span<const store::AgentRef> agents, const Server& server, const timeutil::Time& now,
                   std::vector<std::size_t>* pieces = nullptr,
                   std::span<const store::Deletion> deletions = {}) {
  std::string text;
  const Status st = WriteExposition(agents, deletions, server, now, [&](std::string_view piece) -> Status {
    if (pieces != nullptr) {
      pieces->push_back(piece.size());
    }
    text.append(piece);
    return {};
  });
  EXPECT_TRUE(st.has_value());
  return text;
}

// Compares the complete output, so a change to the order of families, a help text or a number
// format shows up here. The small registry covers both online states, escaped labels, and
// fractions that are and are not zero.
TEST(Exposition, WholeTextOfASmallRegistry) {
  // web-1 was last seen 9.75 seconds before this and counts as online. The second agent is at
  // exactly 15 seconds and counts as offline, so the limit itself is outside.
  const timeutil::Time now = timeutil::Time::FromUnix(base + 20 * second, 3600);
  const std::vector<store::AgentRef> agents = {
      agent("web-1", "web-1", timeutil::Time::FromUnix(base + 10 * second + 250'000'000, 3600)),  // online
      agent("a\"b\\c", "line\nfeed\xff", timeutil::Time::FromUnix(base + 5 * second, 3600)),  // 15 s: offline
  };
  Server server;
  // Four values for five results: the last one, busy, is zero-initialised and must still appear in
  // the text.
  server.Reports = {7, 2, 1, 0};
  server.Sessions = 3;
  server.Version = "0.1.0";
  server.Proc = {.CPUSeconds = 1.25,
                 .ResidentBytes = 4096,
                 .OpenFDs = 9,
                 .MaxFDs = 1024,
                 .StartTimeSeconds = 1797760700.5};

  const std::string labels1 = R"({id="web-1",hostname="web-1"})";
  // The ID holds a quote and a backslash, but is valid UTF-8 and so gets no id_hex. The host name
  // holds a line feed and a stray 0xFF; the byte becomes U+FFFD, and no hex label is added, since
  // only IDs have one.
  const std::string labels2 = "{id=\"a\\\"b\\\\c\",hostname=\"line\\nfeed\xEF\xBF\xBD\"}";
  std::string want;
  // Appends one expected per-agent family: its header, then a sample for each of the two agents in
  // registry order. The calls below must follow the order of the agentFamilies table.
  const auto family = [&](std::string name, std::string help, std::string v1, std::string v2) {
    want += "# HELP " + name + " " + help + "\n# TYPE " + name + " gauge\n";
    want += name + labels1 + " " + v1 + "\n" + name + labels2 + " " + v2 + "\n";
  };
  family("vantrel_agent_cpu_usage_ratio", "CPU busy share of the agent's latest report (0 to 1).", "0.125",
         "0.125");
  family("vantrel_agent_memory_used_bytes", "Memory in use on the agent's host.", "1073741824", "1073741824");
  family("vantrel_agent_memory_total_bytes", "Total memory of the agent's host.", "4294967296", "4294967296");
  family("vantrel_agent_disk_used_bytes", "Bytes in use on the agent's root file system.", "21474836480",
         "21474836480");
  family("vantrel_agent_disk_total_bytes", "Size of the agent's root file system.", "107374182400",
         "107374182400");
  // The two number forms meet in this text: a last-seen time is written in plain digits from its
  // nanoseconds, while the process start time goes through a double and comes out with an
  // exponent.
  family("vantrel_agent_last_seen_timestamp_seconds",
         "When the server stored the agent's latest report (Unix time).", "1797760810.25", "1797760805");
  family("vantrel_agent_online", "1 when the agent reported in the last 15 seconds, else 0.", "1", "0");
  // The deletion lies 1.5 seconds after base, so its fraction is trimmed to a single digit. It has
  // no hostname label.
  want +=
      "# HELP vantrel_agent_deleted_timestamp_seconds When the agent's record was deleted (Unix time); shown for "
      "an hour, or until the agent reports again.\n# TYPE vantrel_agent_deleted_timestamp_seconds gauge\n"
      "vantrel_agent_deleted_timestamp_seconds{id=\"old\"} 1797760801.5\n";
  // The rest follows in the order of WriteExposition: server figures, build info, process figures.
  // There are no alert families, because server.Alerts is not set.
  want +=
      "# HELP vantrel_agents Agents in the registry.\n# TYPE vantrel_agents gauge\nvantrel_agents 2\n"
      "# HELP vantrel_reports_total Answers of the report route, by result.\n"
      "# TYPE vantrel_reports_total counter\n"
      "vantrel_reports_total{result=\"stored\"} 7\nvantrel_reports_total{result=\"rejected\"} 2\n"
      "vantrel_reports_total{result=\"unauthorized\"} 1\nvantrel_reports_total{result=\"limited\"} 0\n"
      "vantrel_reports_total{result=\"busy\"} 0\n"
      "# HELP vantrel_sessions Operator sessions that are still valid.\n# TYPE vantrel_sessions gauge\n"
      "vantrel_sessions 3\n"
      "# HELP vantrel_http_turn_waits_total Requests that waited for a handler stack or for room for their "
      "body.\n# TYPE vantrel_http_turn_waits_total counter\nvantrel_http_turn_waits_total 0\n"
      "# HELP vantrel_build_info The server's version, as a label; always 1.\n# TYPE vantrel_build_info gauge\n"
      "vantrel_build_info{version=\"0.1.0\"} 1\n"
      "# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n"
      "# TYPE process_cpu_seconds_total counter\nprocess_cpu_seconds_total 1.25\n"
      "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
      "# TYPE process_resident_memory_bytes gauge\nprocess_resident_memory_bytes 4096\n"
      "# HELP process_open_fds Number of open file descriptors.\n# TYPE process_open_fds gauge\n"
      "process_open_fds 9\n"
      "# HELP process_max_fds Maximum number of open file descriptors.\n# TYPE process_max_fds gauge\n"
      "process_max_fds 1024\n"
      "# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.\n"
      "# TYPE process_start_time_seconds gauge\nprocess_start_time_seconds 1.7977607005e+09\n";
  // 1500 times 1,000,000 ns is 1.5 seconds.
  const std::vector<store::Deletion> deletions = {
      {"old", timeutil::Time::FromUnix(base + 1500 * 1'000'000, 3600)}};
  EXPECT_EQ(expose(agents, server, now, nullptr, deletions), want);
}

// Families without samples are treated in two ways: registry families keep their header, while
// process families disappear when their figure is absent.
TEST(Exposition, EmptyRegistryAndUnreadableProcessFigures) {
  Server server;
  server.Version = "v";
  const std::string text = expose({}, server, timeutil::Time::Now());
  // The header of one family is followed directly by that of the next, so no deletion line was
  // written in between.
  EXPECT_THAT(text, HasSubstr("# TYPE vantrel_agent_deleted_timestamp_seconds gauge\n# HELP vantrel_agents"));
  EXPECT_THAT(text, HasSubstr("\nvantrel_agents 0\n"));
  // The default Process holds no figure at all, so neither a header nor a sample may mention one.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("process_")));
}

// Uses a registry far larger than the buffer to show that text leaves in many pieces, that no line
// is lost between them, and that a failing sink ends the work at once.
TEST(Exposition, StreamsInBoundedPiecesAndStopsAtTheFirstFailure) {
  std::vector<store::AgentRef> agents;
  for (int i = 0; i < 2000; ++i) {
    agents.push_back(agent("agent-" + std::to_string(i), "host", timeutil::Time::Now()));
  }
  std::vector<std::size_t> pieces;
  const std::string text = expose(agents, Server{}, timeutil::Time::Now(), &pieces);
  ASSERT_GT(pieces.size(), 10u);
  for (const std::size_t n : pieces) {
    EXPECT_LE(n, BufferBytes + 200);  // one line past the buffer at most
  }
  // Seven agent families with two header lines and 2000 samples each, the bare header of the
  // deletions, then 3 lines for the agent count, 2 + 5 for the reports and 3 each for sessions,
  // turn waits and build info: 14035 in all. A new family changes this sum.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7 * (2 + 2000) + 2 + 3 + (2 + 5) + 3 + 3 + 3);

  // The sink fails on its third call. The count must stay at three, which shows that nothing more
  // is sent after the failure, not even by a last flush.
  int calls = 0;
  const Status st =
      WriteExposition(agents, {}, Server{}, timeutil::Time::Now(), [&](std::string_view) -> Status {
        ++calls;
        return calls == 3 ? Status(Fail("broken pipe")) : Status{};
      });
  ASSERT_FALSE(st.has_value());
  // The sink's own error comes back, not a general one.
  EXPECT_EQ(st.error().Message(), "broken pipe");
  EXPECT_EQ(calls, 3);
}

// Each case gives the input, the expected label text and whether the input was valid UTF-8. The
// mixed case runs through every branch: a lone 0xC3 becomes one U+FFFD, the quote is escaped, 0xE2
// 0x82 becomes two U+FFFD, the line feed is escaped, and the last run keeps both valid letters
// around the replaced 0xFF.
TEST(LabelValue, Escapes) {
  // Escaping alone does not make a value invalid, so valid defaults to true and only the cases
  // with replaced bytes set it to false.
  const struct {
    std::string in, want;
    bool valid = true;  // what it returns: whether in was valid UTF-8
  } cases[] = {
      {"", ""},
      {"plain-host.example", "plain-host.example"},
      {"a\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},
      {"tab\tcr\r", "tab\tcr\r"},                                       // only the three escapes exist
      {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},                     // valid UTF-8 stays
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                                 // U+FFFD itself is valid
      {"bad\xC3", "bad\xEF\xBF\xBD", false},                            // cut-off sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", false},                  // overlong form, byte by byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // surrogate
      {"\xC3\"\xE2\x82\n\xC3\xBC\xFF\xC3\xBC",  // bad bytes before escapes, mixed runs
       "\xEF\xBF\xBD\\\"\xEF\xBF\xBD\xEF\xBF\xBD\\n\xC3\xBC\xEF\xBF\xBD\xC3\xBC", false},
      {"\xFF-\xC3\xBC", "\xEF\xBF\xBD-\xC3\xBC", false},  // a valid run after a bad one
  };
  for (const auto& c : cases) {
    // A fresh string for each case, because AppendLabelValue appends and does not clear.
    std::string out;
    EXPECT_EQ(AppendLabelValue(out, c.in), c.valid) << c.in;
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// IDs that differ only in bytes that are not UTF-8 read alike in the id label, as in the JSON
// API; id_hex keeps them apart, and valid IDs (U+FFFD itself among them) are written as before.
// The alert families come only with the alerts' figures, after the server's counters; two
// targets of one name are one series.
TEST(Exposition, AlertFamiliesOnlyWhileAlertsAreOn) {
  const timeutil::Time now = timeutil::Time::FromUnix(base, 0);
  // Without the alerts' figures not even a header of these families may appear.
  EXPECT_THAT(expose({}, Server{}, now), ::testing::Not(HasSubstr("vantrel_alert_")));
  Server server;
  // The first and third targets share a name, with another between them, so the merge must find a
  // match that is not adjacent. Their sums are 4 + 1 = 5 delivered, 2 + 1 = 3 failed, 0 + 1 = 1
  // dropped and 7 + 1 = 8 queued.
  server.Alerts = Alerts{
      .Events = {{"down", 3}, {"up", 1}},
      .Targets = {{"http://127.0.0.1:9093", 4, 2, 0, 7},
                  {"https://hooks.example:443", 1, 0, 5, 0},
                  {"http://127.0.0.1:9093", 1, 1, 1, 1}},
  };
  // The expected piece begins with the turn-waits sample and ends with the build-info header,
  // which pins the place of the alert families as well as their content. The merged target keeps
  // the place of its first appearance.
  EXPECT_THAT(
      expose({}, server, now),
      HasSubstr("vantrel_http_turn_waits_total 0\n"
                "# HELP vantrel_alert_events_total Alert events raised, by event.\n"
                "# TYPE vantrel_alert_events_total counter\n"
                "vantrel_alert_events_total{event=\"down\"} 3\n"
                "vantrel_alert_events_total{event=\"up\"} 1\n"
                "# HELP vantrel_alert_deliveries_total Deliveries to an alert target, by result.\n"
                "# TYPE vantrel_alert_deliveries_total counter\n"
                "vantrel_alert_deliveries_total{target=\"http://127.0.0.1:9093\",result=\"ok\"} 5\n"
                "vantrel_alert_deliveries_total{target=\"http://127.0.0.1:9093\",result=\"failed\"} 3\n"
                "vantrel_alert_deliveries_total{target=\"https://hooks.example:443\",result=\"ok\"} 1\n"
                "vantrel_alert_deliveries_total{target=\"https://hooks.example:443\",result=\"failed\"} 0\n"
                "# HELP vantrel_alert_events_dropped_total Events dropped unsent from an alert target's full "
                "queue, oldest first.\n"
                "# TYPE vantrel_alert_events_dropped_total counter\n"
                "vantrel_alert_events_dropped_total{target=\"http://127.0.0.1:9093\"} 1\n"
                "vantrel_alert_events_dropped_total{target=\"https://hooks.example:443\"} 5\n"
                "# HELP vantrel_alert_queue_events Events waiting for delivery to an alert target.\n"
                "# TYPE vantrel_alert_queue_events gauge\n"
                "vantrel_alert_queue_events{target=\"http://127.0.0.1:9093\"} 8\n"
                "vantrel_alert_queue_events{target=\"https://hooks.example:443\"} 0\n"
                "# HELP vantrel_build_info"));
}

// Different IDs may look the same in the id label, so this checks the complete label sets: each
// agent must have its own in every per-agent family, or Prometheus would see duplicate series.
TEST(Exposition, IDsThatAreNotUTF8StayDistinctSeries) {
  const timeutil::Time now = timeutil::Time::FromUnix(base, 0);
  // The first two end in a single byte that is not valid UTF-8, the third holds U+FFFD itself, and
  // the last is an ordinary valid ID. The first three therefore share one id label.
  const std::vector<store::AgentRef> agents = {
      agent("legit-caf\xE9", "h", now),
      agent("legit-caf\xE8", "h", now),
      agent("legit-caf\xEF\xBF\xBD", "h", now),
      agent("caf\xC3\xA9", "h", now),
  };
  // Only the two invalid IDs carry id_hex, and it differs in the last byte, e9 against e8. The
  // third has none, which is enough to keep it apart from them.
  const std::set<std::string> want = {
      "{id=\"legit-caf\xEF\xBF\xBD\",id_hex=\"6c656769742d636166e9\",hostname=\"h\"}",
      "{id=\"legit-caf\xEF\xBF\xBD\",id_hex=\"6c656769742d636166e8\",hostname=\"h\"}",
      "{id=\"legit-caf\xEF\xBF\xBD\",hostname=\"h\"}",
      "{id=\"caf\xC3\xA9\",hostname=\"h\"}",
  };
  // The label sets of every per-agent family, by family.
  std::map<std::string, std::set<std::string>> labels;
  std::istringstream lines(expose(agents, Server{}, now));
  for (std::string line; std::getline(lines, line);) {
    // Header lines start with "#" and are skipped. With no deletions passed, the deletion family
    // has no sample that could match this prefix.
    if (line.starts_with("vantrel_agent_")) {
      const std::size_t open = line.find('{');
      // Cuts from the brace to the last space, which stands before the value, so that a space
      // inside a label would do no harm.
      labels[line.substr(0, open)].insert(line.substr(open, line.rfind(' ') - open));
    }
  }
  // Without this check, a family that is missing altogether would go unnoticed by the loop below.
  ASSERT_EQ(labels.size(), 7u);
  for (const auto& [family, got] : labels) {
    EXPECT_EQ(got, want) << family;
  }
  // IDHex, which the alerts label their agents by, gives exactly the id_hex labels.
  for (const store::AgentRef& a : agents) {
    // Empty for the two valid IDs, so the expected label set is chosen by it below.
    const std::string hex = IDHex(a->ID);
    // Builds the label set that IDHex leads to and looks it up among those written, so the
    // exported function and the exposition cannot drift apart.
    EXPECT_EQ(labels["vantrel_agent_online"].count(
                  hex.empty() ? "{id=\"" + text::SanitizeUTF8(a->ID) + "\",hostname=\"h\"}"
                              : "{id=\"legit-caf\xEF\xBF\xBD\",id_hex=\"" + hex + "\",hostname=\"h\"}"),
              1u)
        << hex;
  }

  // Deletions carry the same id labels, without a host name.
  std::vector<store::Deletion> deletions;
  // Reuses the same four IDs, so the deletion labels can be compared with the agents' labels.
  for (const store::AgentRef& a : agents) {
    deletions.push_back({a->ID, now});
  }
  std::set<std::string> deleted;
  std::istringstream text(expose({}, Server{}, now, nullptr, deletions));
  for (std::string line; std::getline(text, line);) {
    // The brace in the prefix leaves out the HELP and TYPE lines.
    if (line.starts_with("vantrel_agent_deleted_timestamp_seconds{")) {
      deleted.insert(line.substr(line.find('{'), line.rfind(' ') - line.find('{')));
    }
  }
  // As a set of four, it also shows that no two deletions were written with the same labels.
  EXPECT_EQ(deleted, (std::set<std::string>{
                         "{id=\"legit-caf\xEF\xBF\xBD\",id_hex=\"6c656769742d636166e9\"}",
                         "{id=\"legit-caf\xEF\xBF\xBD\",id_hex=\"6c656769742d636166e8\"}",
                         "{id=\"legit-caf\xEF\xBF\xBD\"}",
                         "{id=\"caf\xC3\xA9\"}",
                     }));
}

// Runs each way of answering through the middleware and checks which counter moved. It covers a
// body without a status, no answer at all, a second status after the first, and a status that is
// not counted.
TEST(ReportCounter, CountsTheStatusTheClientGets) {
  // For a status that is not counted, want only names a counter that must stay at zero.
  const struct {
    std::function<void(http::ResponseWriter&)> answer;
    ReportCounter::Result want;
    bool counted;
  } cases[] = {
      {[](http::ResponseWriter& w) { (void)w.Write("{\"status\":\"ok\"}\n"); }, ReportCounter::Result::Stored,
       true},
      {[](http::ResponseWriter&) {}, ReportCounter::Result::Stored, true},
      {[](http::ResponseWriter& w) {
         // The client gets the first status, so the later 200 must not turn the rejected report
         // into a stored one.
         w.WriteHeader(400);
         w.WriteHeader(200);
       },
       ReportCounter::Result::Rejected, true},
      {[](http::ResponseWriter& w) { w.WriteHeader(413); }, ReportCounter::Result::Rejected, true},
      {[](http::ResponseWriter& w) { w.WriteHeader(431); }, ReportCounter::Result::Rejected, true},
      {[](http::ResponseWriter& w) { w.WriteHeader(401); }, ReportCounter::Result::Unauthorized, true},
      {[](http::ResponseWriter& w) { w.WriteHeader(503); }, ReportCounter::Result::Limited, true},
      {[](http::ResponseWriter& w) { w.WriteHeader(500); }, ReportCounter::Result::Stored, false},
  };
  for (const auto& c : cases) {
    // A new counter for each case, so the totals below are those of one request.
    ReportCounter counter;
    // The lambda holds the case by reference, which is fine as it is called only within this
    // round.
    http::Handler wrapped = counter.Middleware([&](http::Request&, http::ResponseWriter& w) { c.answer(w); });
    http::Request r = http::NewRequest("POST", "/api/report?id=a");
    http::Recorder w;
    wrapped(r, w);
    std::uint64_t total = 0;
    // The sum over all results catches an answer that was counted twice or under a second result,
    // which the check of the wanted one alone would miss.
    for (std::size_t i = 0; i < ReportCounter::ResultCount; ++i) {
      total += counter.Get(static_cast<ReportCounter::Result>(i));
    }
    EXPECT_EQ(total, c.counted ? 1u : 0u) << w.Code();
    EXPECT_EQ(counter.Get(c.want), c.counted ? 1u : 0u) << w.Code();
  }
}

// Feeds the hook directly with refusals as the server would report them. Only an exact match of
// method and raw path may count.
TEST(ReportCounter, CountsRefusalsOfTheReportRouteOnly) {
  ReportCounter counter;
  const http::RefusedHook hook = counter.Refusals("/api/report");
  hook("POST", "/api/report", 413);
  hook("POST", "/api/report", 431);
  hook("GET", "/api/report", 413);  // the router would answer 405, not the report route
  hook("POST", "/api/reports", 413);
  hook("POST", "/api/%72eport", 413);  // matched as received: no route
  hook("", "", 400);                   // not even a request line
  hook("POST", "/api/report", 503);    // server busy, not the agent limit
  // The two are the 413 and the 431 on the report route; the other method, the longer path, the
  // encoded path and the empty request line add nothing.
  EXPECT_EQ(counter.Get(ReportCounter::Result::Rejected), 2u);
  EXPECT_EQ(counter.Get(ReportCounter::Result::Busy), 1u);
  // Shows that the 503 went to busy alone and did not pass through Count, which would have filed
  // it here.
  EXPECT_EQ(counter.Get(ReportCounter::Result::Limited), 0u);
  EXPECT_EQ(counter.Get(ReportCounter::Result::Stored), 0u);
}

// The recorder sits between handler and client, so headers, status, body and flushes must each
// reach the real writer; a call that is not forwarded would change answers for every client of the
// route.
TEST(ReportCounter, PassesTheAnswerOnUnchanged) {
  ReportCounter counter;
  http::Handler wrapped = counter.Middleware([](http::Request&, http::ResponseWriter& w) {
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write("{}\n");
    (void)w.Flush();
  });
  http::Request r = http::NewRequest("POST", "/api/report?id=a");
  http::Recorder w;
  wrapped(r, w);
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Body(), "{}\n");
  // Exactly one flush: the middleware passes on the handler's own and adds none.
  EXPECT_EQ(w.Flushes(), 1u);
}

// Sets up a router with literal routes, a parameter route and the root, then tries paths around
// them.
TEST(CheckPath, RefusesWhatARouteHasOrWhatIsNoPath) {
  http::Router router;
  const http::Handler none = [](http::Request&, http::ResponseWriter&) {};
  router.Post("/api/report", none);
  router.Get("/api/agents", none);
  // This route makes every single segment below "/api/agents/" taken, while a longer path such as
  // "/api/agents/x/metrics" stays free.
  router.Get("/api/agents/{id}", none);
  router.Post("/api/agents/remove-stale", none);
  // The root route answers "/" only; otherwise every path in the list would be refused.
  router.Get("/", none);
  const struct {
    std::string path;
    std::optional<std::string> want;
  } cases[] = {
      {"/metrics", std::nullopt},
      {"/api/metrics/", std::nullopt},
      {"/api/agents/x/metrics", std::nullopt},
      {"metrics", "must start with \"/\""},
      {"", "must start with \"/\""},
      {"/m/{x}", "must not hold \"{\" or \"}\""},
      {"/", "path of an existing route"},
      {"/api/report", "path of an existing route"},
      {"/api/agents", "path of an existing route"},
      {"/api/agents/remove-stale", "path of an existing route"},  // POST only: a GET would change its 405
      {"/api/agents/web-1", "path of an existing route"},         // would shadow an agent's record
  };
  for (const auto& c : cases) {
    // The reason is compared too, so the order of the checks matters: the empty path must be
    // refused for its missing slash.
    EXPECT_EQ(CheckPath(c.path, router), c.want) << c.path;
  }
}

// One scrape through the real store and session manager, with time moved by hand, checks the log
// lines, the headers and a sample from each source.
TEST(Handler, LogsOneLineOfItsOwnAndCountsLiveSessions) {
  timeutil::Time now = timeutil::Time::FromUnix(base, 0);
  // Holds now by reference, so each change of the variable is seen by the store, the sessions and
  // the handler alike.
  const timeutil::Clock clock = [&now] { return now; };
  const std::unique_ptr<store::Store> registry = store::Store::New(clock);
  // Reported at base and scraped 25 hours later, so the agent must show as offline while its
  // figures remain.
  EXPECT_TRUE(
      registry->UpdateAgent("web-1", stats::Stats{.CPUUsage = 50, .Timestamp = {}, .Hostname = "web-1"}));
  const std::unique_ptr<auth::Manager> sessions = auth::Manager::New("u", "p", {.clock = clock});
  ASSERT_TRUE(sessions->Login("u", "p").has_value());
  // At the scrape the first session is 25 hours old and the second 2 hours, so exactly one still
  // counts.
  now = now.Add(23h);
  ASSERT_TRUE(sessions->Login("u", "p").has_value());
  now = now.Add(2h);  // the first session has expired
  ReportCounter reports;
  reports.Count(200);
  // The empty process function keeps figures of the real system out of the test.
  const std::unique_ptr<Handler> handler = Handler::New(
      *registry, *sessions, reports, {.version = "9.9", .clock = clock, .process = [] { return Process{}; }});

  // Created after the setup, so that only lines logged during the scrape are compared.
  testing::LogCapture logs;
  http::Request r = http::NewRequest("GET", "/metrics", {}, {}, "127.0.0.1:5000");
  http::Recorder w;
  handler->Metrics(r, w);
  // The second line comes from the registry when the handler takes its snapshot; the handler
  // itself logs only the first.
  EXPECT_THAT(logs.Lines(),
              ElementsAre("DEBUG Incoming metrics request method=GET path=/metrics remoteAddr=127.0.0.1:5000",
                          "DEBUG All agents retrieved count=1"));
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Headers().Get("Content-Type"), ContentType);
  // A CPU usage of 50 percent is written as the ratio 0.5.
  EXPECT_THAT(w.Body(), HasSubstr("\nvantrel_agent_cpu_usage_ratio{id=\"web-1\",hostname=\"web-1\"} 0.5\n"));
  EXPECT_THAT(w.Body(), HasSubstr("\nvantrel_agent_online{id=\"web-1\",hostname=\"web-1\"} 0\n"));
  EXPECT_THAT(w.Body(), HasSubstr("\nvantrel_sessions 1\n"));
  EXPECT_THAT(w.Body(), HasSubstr("\nvantrel_reports_total{result=\"stored\"} 1\n"));
  EXPECT_THAT(w.Body(), HasSubstr("\nvantrel_build_info{version=\"9.9\"} 1\n"));
}

// deletedLines is the vantrel_agent_deleted_timestamp_seconds lines of one scrape.
std::vector<std::string> deletedLines(const Handler& handler) {
  http::Request r = http::NewRequest("GET", "/metrics");
  http::Recorder w;
  handler.Metrics(r, w);
  std::vector<std::string> lines;
  std::istringstream text(w.Body());
  for (std::string line; std::getline(text, line);) {
    // The brace skips the family's header lines, which are there even without deletions.
    if (line.starts_with("vantrel_agent_deleted_timestamp_seconds{")) lines.push_back(line);
  }
  return lines;
}

// A deletion shows for an hour, whether one agent was deleted or the stale list was removed
// (one deletion per ID), and goes at once when its agent reports again.
TEST(Handler, ShowsDeletionsForAnHour) {
  timeutil::Time now = timeutil::Time::FromUnix(base, 0);
  const timeutil::Clock clock = [&now] { return now; };
  const std::unique_ptr<store::Store> registry = store::Store::New(clock);
  // All four must be in the registry first, since deleting an ID that it does not hold leaves no
  // deletion to show.
  for (const char* id : {"web-1", "old-1", "old-2", "old-3"}) {
    EXPECT_TRUE(registry->UpdateAgent(id, stats::Stats{.Timestamp = {}, .Hostname = "h"}));
  }
  const std::unique_ptr<auth::Manager> sessions = auth::Manager::New("u", "p", {.clock = clock});
  const ReportCounter reports;
  const std::unique_ptr<Handler> handler = Handler::New(
      *registry, *sessions, reports, {.version = "v", .clock = clock, .process = [] { return Process{}; }});
  EXPECT_THAT(deletedLines(*handler), ::testing::IsEmpty());

  registry->DeleteAgent("web-1");
  // The other deletions come ten minutes later, so their hour also ends ten minutes after that of
  // web-1.
  now = now.Add(10min);
  // The last ID was never stored, and the scrape below must not list it.
  for (const char* id : {"old-1", "old-2", "old-3", "never-held"}) {  // the stale removal's loop
    registry->DeleteAgent(id);
  }
  // One nanosecond short of an hour after web-1 was deleted, so it still shows. The lines come in
  // the order of the deletions, with 1797761400 being base plus 600 seconds.
  now = now.Add(50min - 1ns);
  EXPECT_THAT(deletedLines(*handler),
              ElementsAre("vantrel_agent_deleted_timestamp_seconds{id=\"web-1\"} 1797760800",
                          "vantrel_agent_deleted_timestamp_seconds{id=\"old-1\"} 1797761400",
                          "vantrel_agent_deleted_timestamp_seconds{id=\"old-2\"} 1797761400",
                          "vantrel_agent_deleted_timestamp_seconds{id=\"old-3\"} 1797761400"));
  // Now the hour is full and web-1 is gone: the limit itself no longer counts.
  now = now.Add(1ns);
  // old-2 is only 50 minutes past its deletion, so its line goes because of the new report, not
  // because of its age.
  EXPECT_TRUE(registry->UpdateAgent("old-2", stats::Stats{.Timestamp = {}, .Hostname = "h"}));
  EXPECT_THAT(deletedLines(*handler),
              ElementsAre("vantrel_agent_deleted_timestamp_seconds{id=\"old-1\"} 1797761400",
                          "vantrel_agent_deleted_timestamp_seconds{id=\"old-3\"} 1797761400"));
  // Exactly an hour after the remaining two were deleted, so nothing is left.
  now = now.Add(10min);
  EXPECT_THAT(deletedLines(*handler), ::testing::IsEmpty());
}

// Reads the real procfs of the running test, so it checks plausible ranges instead of exact
// values.
TEST(ReadProcess, ReadsThisProcess) {
  const Process p = ReadProcess();
  // Stops the test if a figure is missing, since the lines below read the optionals without a
  // check.
  ASSERT_TRUE(p.CPUSeconds && p.ResidentBytes && p.OpenFDs && p.MaxFDs && p.StartTimeSeconds);
  EXPECT_GT(*p.ResidentBytes, 0u);
  EXPECT_GE(*p.OpenFDs, 3u);  // at least the standard three
  EXPECT_GE(*p.MaxFDs, *p.OpenFDs);
  const double unixNow = static_cast<double>(timeutil::Time::Now().UnixNanos()) / 1e9;
  // The start time is built from a boot time in whole seconds, so a second of slack allows for
  // rounding.
  EXPECT_LE(*p.StartTimeSeconds, unixNow + 1);
  // Assumes that the test process has been running for less than an hour.
  EXPECT_GT(*p.StartTimeSeconds, unixNow - 3600);

  // With no such directory, every figure that comes from procDir must be absent. MaxFDs is not
  // checked, as it comes from getrlimit and does not depend on the directory.
  const Process missing = ReadProcess("/nonexistent");
  EXPECT_FALSE(missing.CPUSeconds || missing.ResidentBytes || missing.OpenFDs || missing.StartTimeSeconds);
}

}  // namespace
}  // namespace vantrel::metrics
