#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/notify/notify.hpp"
#include "platform/log/log_capture_test.hpp"

// The delivery threads of the targets, against a fake post: run under ThreadSanitizer too
// (ctest -L concurrency on the TSan tree).
namespace vantrel::notify {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;

// Limits at test speed: a delivery per 20 ms, partial batches gathered for 40 ms, retries from
// 20 ms up to 80 ms.
Limits fast() {
  return {.queue = 50,
          .webhookBatch = 10,
          .alertmanagerBatch = 4,
          .interval = 20ms,
          .gather = 40ms,
          .retryFirst = 20ms,
          .retryMost = 80ms,
          .resend = 300ms};
}

// Receiver answers each delivery with the next of its answers (200 once they run out) and
// keeps every body with the time it came; while held, a delivery waits for Let.
struct Receiver {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Result<long>> answers;
  std::vector<std::string> bodies;
  std::vector<Clock::time_point> times;
  bool held = false;
  std::size_t entered = 0;  // deliveries begun, held ones included

  Target::Post Post() {
    return [this](std::string_view body) -> Result<long> {
      std::unique_lock lock(mu);
      ++entered;
      cv.notify_all();
      cv.wait(lock, [&] { return !held; });
      bodies.emplace_back(body);
      times.push_back(Clock::now());
      cv.notify_all();
      if (answers.empty()) return 200;
      Result<long> a = answers.front();
      answers.pop_front();
      return a;
    };
  }
  void Hold() {
    std::lock_guard lock(mu);
    held = true;
  }
  void Let() {
    std::lock_guard lock(mu);
    held = false;
    cv.notify_all();
  }
  // WaitFor waits until n bodies have come, up to a few seconds; WaitEntered until n
  // deliveries have begun.
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return bodies.size() >= n; });
  }
  bool WaitEntered(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return entered >= n; });
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu);
    return bodies;
  }
};

alert::Event event(int n) {
  const std::string id = "agent-" + std::to_string(n);
  auto record = std::make_shared<const store::AgentStats>(
      store::AgentStats{.ID = id, .Hostname = id, .LastSeen = timeutil::Time::FromUnix(0, 0)});
  return {.kind = alert::Kind::Down,
          .agent = record,
          .at = record->LastSeen,
          .since = record->LastSeen,
          .silence = 60s};
}

// The agent IDs of a webhook body's events, in order.
std::vector<int> idsIn(const std::string& body) {
  std::vector<int> ids;
  const std::string key = R"("event":"down","id":"agent-)";
  for (std::size_t at = body.find(key); at != std::string::npos; at = body.find(key, at + 1)) {
    ids.push_back(std::stoi(body.substr(at + key.size())));
  }
  return ids;
}

std::unique_ptr<Target> webhook(Receiver& r, Limits limits = fast()) {
  Result<std::unique_ptr<Target>> t =
      Target::New({.kind = Kind::Webhook,
                   .endpoint = {.url = "http://hook", .name = "http://hook:80"},
                   .limits = limits,
                   .post = r.Post()});
  EXPECT_TRUE(t);
  (*t)->Start();
  return std::move(*t);
}

// The events of one check pass leave together, in batches of at most webhookBatch, one
// delivery per interval at most, in the order they came; a partial batch waits to gather.
TEST(Target, BatchesInOrderAtMostOneDeliveryPerInterval) {
  Receiver r;
  auto t = webhook(r);
  t->Hold();
  for (int i = 0; i < 25; ++i) t->Push(event(i));
  ASSERT_TRUE(r.WaitFor(2));  // full batches leave while the pass goes on, the rest waits
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(r.Bodies().size(), 2u);
  t->Release();
  ASSERT_TRUE(r.WaitFor(3));
  std::vector<int> all;
  for (const std::string& body : r.Bodies()) {
    const std::vector<int> ids = idsIn(body);
    EXPECT_LE(ids.size(), 10u);
    all.insert(all.end(), ids.begin(), ids.end());
  }
  std::vector<int> want(25);
  for (int i = 0; i < 25; ++i) want[i] = i;
  EXPECT_EQ(all, want);
  for (std::size_t i = 1; i < r.times.size(); ++i) EXPECT_GE(r.times[i] - r.times[i - 1], 19ms);
  // Later events gather for a while before they leave, and then go together.
  std::this_thread::sleep_for(30ms);
  const Clock::time_point pushed = Clock::now();
  t->Push(event(99));
  std::this_thread::sleep_for(10ms);
  t->Push(event(100));
  ASSERT_TRUE(r.WaitFor(4));
  EXPECT_GE(r.times[3] - pushed, 39ms);
  EXPECT_THAT(idsIn(r.Bodies()[3]), ElementsAre(99, 100));
  std::this_thread::sleep_for(50ms);  // counted once the answer is in
  EXPECT_EQ(t->Figures().Delivered, 4u);
}

// Failures, by status or by no answer at all, are retried with a doubling wait until one
// succeeds: every event arrives once it does, in order, none twice after it. One WARN for the
// episode, one INFO when it ends.
TEST(Target, RetriesUntilDeliveredWithOneLinePerEpisode) {
  testing::LogCapture logs;
  Receiver r;
  r.answers = {500, Result<long>(Fail("could not connect to hook port 80: Connection refused")), 503, 404,
               500};
  Limits limits = fast();
  limits.retryMost = 160ms;
  auto t = webhook(r, limits);
  for (int i = 0; i < 3; ++i) t->Push(event(i));
  ASSERT_TRUE(r.WaitFor(6));
  std::this_thread::sleep_for(100ms);
  const std::vector<std::string> bodies = r.Bodies();
  ASSERT_EQ(bodies.size(), 6u);
  for (const std::string& body : bodies) EXPECT_EQ(idsIn(body), (std::vector<int>{0, 1, 2}));
  // 20, 40, 80, 160 and 160 ms between the attempts
  const auto gap = [&](std::size_t i) { return r.times[i] - r.times[i - 1]; };
  EXPECT_GE(gap(1), 19ms);
  EXPECT_GE(gap(2), 39ms);
  EXPECT_GE(gap(3), 79ms);
  EXPECT_GE(gap(4), 159ms);
  EXPECT_GE(gap(5), 159ms);
  EXPECT_LT(gap(5), 300ms);
  const metrics::Alerts::Target f = t->Figures();
  EXPECT_EQ(f.Delivered, 1u);
  EXPECT_EQ(f.Failed, 5u);
  EXPECT_EQ(f.Queued, 0u);
  std::vector<std::string> lines;
  for (const std::string& line : logs.Take()) {
    if (line.find("Alert delivery") != std::string::npos) lines.push_back(line);
  }
  EXPECT_THAT(lines, ElementsAre("WARN Alert delivery failed target=http://hook:80 status=500",
                                 "INFO Alert delivery works again target=http://hook:80"));

  // The wait starts from the first again after a success.
  r.answers = {Result<long>(Fail("operation timed out"))};
  t->Push(event(3));
  ASSERT_TRUE(r.WaitFor(8));
  EXPECT_LT(r.times[7] - r.times[6], 100ms);
  EXPECT_THAT(
      logs.Take(),
      ::testing::Contains("WARN Alert delivery failed target=http://hook:80 error=\"operation timed out\""));
}

// Past the queue's bound the oldest events go, counted, with one WARN per episode; the
// delivery in flight is not sent again.
TEST(Target, DropsTheOldestPastTheBound) {
  testing::LogCapture logs;
  Receiver r;
  Limits limits = fast();
  limits.queue = 5;
  auto t = webhook(r, limits);
  r.Hold();
  t->Push(event(0));
  ASSERT_TRUE(r.WaitEntered(1));  // event 0 is on its way and waits for the receiver
  for (int i = 1; i < 12; ++i) t->Push(event(i));
  EXPECT_EQ(t->Figures().Dropped, 7u);
  EXPECT_EQ(t->Figures().Queued, 5u);
  r.Let();
  ASSERT_TRUE(r.WaitFor(2));
  std::this_thread::sleep_for(50ms);
  const std::vector<std::string> bodies = r.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_THAT(idsIn(bodies[0]), ElementsAre(0));
  EXPECT_THAT(idsIn(bodies[1]), ElementsAre(7, 8, 9, 10, 11));
  EXPECT_EQ(t->Figures().Queued, 0u);
  std::size_t warns = 0;
  for (const std::string& line : logs.Lines()) {
    if (line == "WARN Alert queue full, dropping the oldest events target=http://hook:80 limit=5") ++warns;
  }
  EXPECT_EQ(warns, 1u);
  // The queue had room again: a new overflow is a new episode.
  r.Hold();
  for (int i = 20; i < 27; ++i) t->Push(event(i));
  r.Let();
  std::size_t later = 0;
  for (const std::string& line : logs.Lines()) {
    if (line.starts_with("WARN Alert queue full")) ++later;
  }
  EXPECT_EQ(later, 2u);
}

// An Alertmanager target sends what fires again every resend period, from the engine's state
// at the time, in deliveries of at most alertmanagerBatch alerts, and the events in between.
TEST(Target, AlertmanagerResendsWhatFiresFromTheState) {
  testing::LogCapture logs;
  auto nanos = std::make_shared<std::atomic<std::int64_t>>(1797760800LL * 1'000'000'000);
  const timeutil::Clock clock = [nanos] { return timeutil::Time::FromUnix(nanos->load(), 0); };
  auto engine = alert::Engine::New({.after = 15s, .clock = clock});
  auto registry = store::Store::New({.clock = clock, .maxAgents = 0, .watcher = engine.get()});
  Receiver r;
  Result<std::unique_ptr<Target>> made =
      Target::New({.kind = Kind::Alertmanager,
                   .endpoint = {.url = "http://am/api/v2/alerts", .name = "http://am:80"},
                   .engine = engine.get(),
                   .limits = fast(),
                   .post = r.Post()});
  ASSERT_TRUE(made);
  std::unique_ptr<Target> t = std::move(*made);
  t->Start();
  engine->Start({t.get()}, {}, std::nullopt);
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(registry->UpdateAgent("agent-" + std::to_string(i), {}).has_value());
  nanos->fetch_add(20LL * 1'000'000'000);
  engine->Check();
  ASSERT_TRUE(r.WaitFor(2));                                      // the six downs, four and two
  ASSERT_TRUE(registry->UpdateAgent("agent-0", {}).has_value());  // up: five fire now
  ASSERT_TRUE(r.WaitFor(3));
  const auto count = [](const std::string& body, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = body.find(what); at != std::string::npos; at = body.find(what, at + 1)) ++n;
    return n;
  };
  const std::vector<std::string> first = r.Bodies();
  EXPECT_EQ(count(first[0], "\"alertname\""), 4u);
  EXPECT_EQ(count(first[1], "\"alertname\""), 2u);
  EXPECT_EQ(count(first[2], "\"endsAt\""), 1u);
  // The resend: the five that fire, in two deliveries, none resolved.
  ASSERT_TRUE(r.WaitFor(5));
  const std::vector<std::string> bodies = r.Bodies();
  EXPECT_EQ(count(bodies[3], "\"alertname\"") + count(bodies[4], "\"alertname\""), 5u);
  EXPECT_EQ(count(bodies[3] + bodies[4], "\"endsAt\""), 0u);
  EXPECT_EQ(count(bodies[3] + bodies[4], "agent-0\""), 0u);
  // and again a period later
  ASSERT_TRUE(r.WaitFor(7));
  EXPECT_GE(r.times[5] - r.times[3], 290ms);
  t.reset();
  engine->Stop();
}

}  // namespace
}  // namespace vantrel::notify
