#include "internal/notify/notify.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vantrel::notify {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t second = 1'000'000'000;
constexpr std::int64_t base = 1797760800 * second;  // 2026-12-20T10:00:00Z

TEST(ParseEndpoint, NamesATargetByItsSchemeHostAndPortOnly) {
  const struct {
    std::string url;
    Kind kind;
    std::string posted;  // empty: refused
    std::string name;    // or the reason
  } cases[] = {
      {"http://127.0.0.1:9093", Kind::Alertmanager, "http://127.0.0.1:9093/api/v2/alerts",
       "http://127.0.0.1:9093"},
      {"http://am.example/", Kind::Alertmanager, "http://am.example/api/v2/alerts", "http://am.example:80"},
      {"https://u:secret@am.example/prefix//?t=tok#x", Kind::Alertmanager,
       "https://u:secret@am.example/prefix/api/v2/alerts?t=tok", "https://am.example:443"},
      {"https://hooks.example.com/services/T0/B0/SECRET", Kind::Webhook,
       "https://hooks.example.com/services/T0/B0/SECRET", "https://hooks.example.com:443"},
      {"HTTP://Chat.Example:8065/hooks/x?token=y", Kind::Webhook, "HTTP://Chat.Example:8065/hooks/x?token=y",
       "http://chat.example:8065"},
      {"http://[::1]:8080/hook", Kind::Webhook, "http://[::1]:8080/hook", "http://[::1]:8080"},
      {"ftp://files.example/secret", Kind::Webhook, "", "the scheme must be http or https"},
      {"hooks.example.com/x", Kind::Webhook, "", "not a URL"},
      {"mailto:ops@example.com", Kind::Webhook, "", "the scheme must be http or https"},
      {"http:///path", Kind::Webhook, "", "the URL names no host"},
      {"http://host:0/x", Kind::Webhook, "", "the port must be from 1 to 65535"},
      {"http://host:/x", Kind::Webhook, "", "the port must be from 1 to 65535"},
      {"http://host:65536/x", Kind::Webhook, "", "the port must be from 1 to 65535"},
      {"", Kind::Alertmanager, "", "not a URL"},
  };
  for (const auto& c : cases) {
    const Result<Endpoint> e = ParseEndpoint(c.url, c.kind);
    if (c.posted.empty()) {
      ASSERT_FALSE(e) << c.url;
      EXPECT_EQ(e.error().Message(), c.name) << c.url;
      continue;
    }
    ASSERT_TRUE(e) << c.url << ": " << e.error().Message();
    EXPECT_EQ(e->url, c.posted);
    EXPECT_EQ(e->name, c.name);
  }
}

store::AgentRef agent(std::string id, std::string hostname, std::int64_t lastSeen) {
  return std::make_shared<const store::AgentStats>(
      store::AgentStats{.ID = std::move(id),
                        .Hostname = std::move(hostname),
                        .LastSeen = timeutil::Time::FromUnix(lastSeen, 3600)});
}

timeutil::Time at(std::int64_t nanos) { return timeutil::Time::FromUnix(nanos, 3600); }

// One event of each shape: down, up, a usage event, one of an ID that is not UTF-8 and a host
// name that JSON escapes.
std::vector<alert::Event> sample() {
  const store::AgentRef web = agent("web-1", "web-1", base);
  const store::AgentRef odd = agent("caf\xE9", "a<b\"c\nd", base + 5 * second);
  return {
      {.kind = alert::Kind::Down,
       .agent = web,
       .at = at(base + 60 * second + 250'000'000),
       .since = at(base + 60 * second),
       .silence = 60s},
      {.kind = alert::Kind::Up,
       .agent = web,
       .at = at(base + 252 * second),
       .since = at(base + 60 * second),
       .silence = 192s},
      {.kind = alert::Kind::DiskHigh,
       .agent = odd,
       .at = at(base + 5 * second),
       .since = at(base + 5 * second),
       .value = 93.04},
      {.kind = alert::Kind::MemoryOk,
       .agent = odd,
       .at = at(base + 4 * second),
       .since = at(base + 5 * second),
       .value = 71},
  };
}

TEST(Documents, WebhookDocumentCarriesEveryEventAndTheirLines) {
  const std::vector<alert::Event> events = sample();
  EXPECT_EQ(
      WebhookDocument(events),
      R"({"text":"web-1 (id web-1) is down: no report for 1m0s\nweb-1 (id web-1) is up again after 3m12s\n)"
      R"(a\u003cb\"c\nd (id caf\ufffd) disk at 93.0 %\na\u003cb\"c\nd (id caf\ufffd) memory back to 71.0 %",)"
      R"("events":[)"
      R"({"event":"down","id":"web-1","hostname":"web-1","last_seen":"2026-12-20T11:00:00+01:00",)"
      R"("at":"2026-12-20T11:01:00.25+01:00","text":"web-1 (id web-1) is down: no report for 1m0s"},)"
      R"({"event":"up","id":"web-1","hostname":"web-1","last_seen":"2026-12-20T11:00:00+01:00",)"
      R"("at":"2026-12-20T11:04:12+01:00","text":"web-1 (id web-1) is up again after 3m12s"},)"
      R"({"event":"disk_high","id":"caf\ufffd","id_hex":"636166e9","hostname":"a\u003cb\"c\nd",)"
      R"("last_seen":"2026-12-20T11:00:05+01:00","at":"2026-12-20T11:00:05+01:00","value":93.04,)"
      R"("text":"a\u003cb\"c\nd (id caf\ufffd) disk at 93.0 %"},)"
      R"({"event":"memory_ok","id":"caf\ufffd","id_hex":"636166e9","hostname":"a\u003cb\"c\nd",)"
      R"("last_seen":"2026-12-20T11:00:05+01:00","at":"2026-12-20T11:00:04+01:00","value":71,)"
      R"("text":"a\u003cb\"c\nd (id caf\ufffd) memory back to 71.0 %"}]})");
}

TEST(Documents, AlertmanagerDocumentFiresAndResolves) {
  const std::vector<alert::Event> events = sample();
  EXPECT_EQ(
      AlertmanagerDocument(events),
      R"([{"labels":{"alertname":"VantrelAgentDown","id":"web-1","severity":"critical"},)"
      R"("annotations":{"hostname":"web-1","summary":"web-1 (id web-1) is down: no report for 1m0s",)"
      R"("last_seen":"2026-12-20T11:00:00+01:00"},"startsAt":"2026-12-20T11:01:00+01:00"},)"
      R"({"labels":{"alertname":"VantrelAgentDown","id":"web-1","severity":"critical"},)"
      R"("annotations":{"hostname":"web-1","summary":"web-1 (id web-1) is up again after 3m12s",)"
      R"("last_seen":"2026-12-20T11:00:00+01:00"},"startsAt":"2026-12-20T11:01:00+01:00",)"
      R"("endsAt":"2026-12-20T11:04:12+01:00"},)"
      R"({"labels":{"alertname":"VantrelDiskHigh","id":"caf\ufffd","id_hex":"636166e9","severity":"warning"},)"
      R"("annotations":{"hostname":"a\u003cb\"c\nd","summary":"a\u003cb\"c\nd (id caf\ufffd) disk at 93.0 %",)"
      R"("last_seen":"2026-12-20T11:00:05+01:00"},"startsAt":"2026-12-20T11:00:05+01:00"},)"
      // An end before the start (a wall clock set back) is sent as the start.
      R"({"labels":{"alertname":"VantrelMemoryHigh","id":"caf\ufffd","id_hex":"636166e9","severity":"warning"},)"
      R"("annotations":{"hostname":"a\u003cb\"c\nd",)"
      R"("summary":"a\u003cb\"c\nd (id caf\ufffd) memory back to 71.0 %",)"
      R"("last_seen":"2026-12-20T11:00:05+01:00"},"startsAt":"2026-12-20T11:00:05+01:00",)"
      R"("endsAt":"2026-12-20T11:00:05+01:00"}])");
}

}  // namespace
}  // namespace vantrel::notify
