#include "internal/alert/alert.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/log/log_capture_test.hpp"
#include "platform/timeutil/time.hpp"

namespace vantrel::alert {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr std::int64_t second = 1'000'000'000;
constexpr std::int64_t base = 1797760800 * second;  // 2026-12-20T10:00:00Z

// Clock is a settable wall clock without steady readings, shared by the registry and the
// engine, in seconds after base.
struct Clock {
  std::shared_ptr<std::atomic<std::int64_t>> nanos = std::make_shared<std::atomic<std::int64_t>>(base);
  void Set(double seconds) { nanos->store(base + static_cast<std::int64_t>(seconds * second)); }
  timeutil::Clock Get() const {
    return [n = nanos] { return timeutil::Time::FromUnix(n->load(), 0); };
  }
};

timeutil::Time at(double seconds) {
  return timeutil::Time::FromUnix(base + static_cast<std::int64_t>(seconds * second), 0);
}

// Outlet keeps each event as "kind id hostname" (with the value to one decimal for the usage
// events) and its text, and counts the check passes it was held for.
struct Outlet : alert::Outlet {
  std::vector<std::string> events;
  std::vector<std::string> texts;
  std::vector<Event> raw;
  int holds = 0;
  int open = 0;
  void Push(const Event& e) override {
    std::string line = std::string(KindName(e.kind)) + " " + e.agent->ID + " " + e.agent->Hostname;
    if (e.kind != Kind::Down && e.kind != Kind::Up && e.kind != Kind::Removed) {
      line += " " + std::to_string(static_cast<int>(e.value * 10 + 0.5) / 10) + "." +
              std::to_string(static_cast<int>(e.value * 10 + 0.5) % 10);
    }
    events.push_back(line);
    texts.push_back(Text(e));
    raw.push_back(e);
  }
  void Hold() override {
    ++holds;
    ++open;
  }
  void Release() override { --open; }
  std::vector<std::string> Take() { return std::exchange(events, {}); }
};

stats::Stats report(std::string host, std::uint64_t diskUsed = 10, std::uint64_t diskTotal = 100,
                    std::uint64_t ramUsed = 10, std::uint64_t ramTotal = 100) {
  stats::Stats s;
  s.Hostname = std::move(host);
  s.DiskUsage = diskUsed;
  s.DiskTotal = diskTotal;
  s.RAMUsage = ramUsed;
  s.RAMTotal = ramTotal;
  return s;
}

// Fleet is a registry watched by an engine with the given options, started with no loaded
// agents unless told otherwise.
struct Fleet {
  explicit Fleet(Engine::Options options = {}, bool start = true) {
    options.clock = clock.Get();
    engine = Engine::New(options);
    registry = store::Store::New({.clock = clock.Get(), .maxAgents = 0, .watcher = engine.get()});
    if (start) engine->Start({&outlet}, {}, std::nullopt);
  }
  void Report(std::string_view id, stats::Stats s) { ASSERT_TRUE(registry->UpdateAgent(id, s).has_value()); }
  void CheckAt(double seconds) {
    clock.Set(seconds);
    engine->Check();
  }

  testing::LogCapture logs;  // the INFO lines of the events, out of sight
  Clock clock;
  Outlet outlet;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<store::Store> registry;
};

TEST(Engine, DownAfterTheSilenceUpWithTheNextReport) {
  Fleet f;
  f.Report("a", report("web-a"));
  f.clock.Set(10);
  f.Report("b", report("web-b"));
  f.CheckAt(59.999);
  EXPECT_THAT(f.outlet.Take(), IsEmpty());
  f.CheckAt(60);
  EXPECT_THAT(f.outlet.Take(), ElementsAre("down a web-a"));
  f.CheckAt(70);
  EXPECT_THAT(f.outlet.Take(), ElementsAre("down b web-b"));
  f.CheckAt(100);  // down once, not at every check
  EXPECT_THAT(f.outlet.Take(), IsEmpty());

  f.clock.Set(140.4);
  f.Report("a", report("web-a"));
  EXPECT_THAT(f.outlet.Take(), ElementsAre("up a web-a"));
  EXPECT_EQ(f.outlet.texts.back(), "web-a (id a) is up again after 2m20s");
  EXPECT_EQ(f.outlet.texts[0], "web-a (id a) is down: no report for 1m0s");
  const Event& up = f.outlet.raw.back();
  EXPECT_EQ(up.at.UnixNanos(), at(140.4).UnixNanos());
  EXPECT_EQ(up.since.UnixNanos(), at(60).UnixNanos());  // when it went down
  EXPECT_EQ(up.agent->LastSeen.UnixNanos(), at(140.4).UnixNanos());
  // Its deadline starts again from that report; b stays down.
  f.CheckAt(200.3);
  EXPECT_THAT(f.outlet.Take(), IsEmpty());
  f.CheckAt(200.4);
  EXPECT_THAT(f.outlet.Take(), ElementsAre("down a web-a"));
  EXPECT_EQ(f.engine->Firing(), 2u);
}

TEST(Engine, EveryReportMovesTheDeadline) {
  Fleet f({.after = 20s});
  for (int t = 0; t <= 100; t += 10) {
    f.clock.Set(t);
    f.Report("steady", report("s"));
    f.CheckAt(t + 9.9);
  }
  EXPECT_THAT(f.outlet.Take(), IsEmpty());
  f.CheckAt(120);
  EXPECT_THAT(f.outlet.Take(), ElementsAre("down steady s"));
}

// Agents that reported before Start are not watched: the registry's state at start comes from
// Start's loaded agents alone.
TEST(Engine, CountsOnlyWhatWasWatchedSinceTheStart) {
  Fleet f({}, false);
  f.Report("early", report("e"));
  f.engine->Start({&f.outlet}, {}, std::nullopt);
  f.Report("late", report("l"));
  f.CheckAt(3600);
  EXPECT_THAT(f.outlet.Take(), ElementsAre("down late l"));
}

TEST(Engine, DeletionsAndRenames) {
  Fleet f;
  f.Report("a", report("web-a"));
  f.Report("b", report("web-b"));
  f.Report("c", report("web-c"));
  ASSERT_TRUE(f.registry->UpdateHostname("a", "renamed-a").has_value());
  f.CheckAt(60);
  EXPECT_THAT(f.outlet.Take(), UnorderedElementsAre("down a renamed-a", "down b web-b", "down c web-c"));
  ASSERT_TRUE(f.registry->UpdateHostname("b", "renamed-b").has_value());
  f.registry->DeleteAgent("b");
  EXPECT_THAT(f.outlet.Take(), ElementsAre("removed b renamed-b"));
  EXPECT_EQ(f.outlet.texts.back(), "renamed-b (id b) was removed while down");
  EXPECT_EQ(f.outlet.raw.back().since.UnixNanos(), at(60).UnixNanos());

  // A live agent goes silently and is watched no more; back, it is a new agent.
  f.clock.Set(70);
  f.Report("d", report("web-d"));
  f.registry->DeleteAgent("d");
  f.CheckAt(200);
  EXPECT_THAT(f.outlet.Take(), IsEmpty());
  f.Report("b", report("web-b"));
  EXPECT_THAT(f.outlet.Take(), IsEmpty());  // no up: the deletion ended its down state
  f.Report("a", report("web-a"));
  EXPECT_THAT(f.outlet.Take(), ElementsAre("up a web-a"));
  EXPECT_EQ(f.engine->Firing(), 1u);  // c
}

TEST(Engine, UsageThresholdsWithTheirResolutionBelowTheLine) {
  Fleet f({.diskPercent = 90, .memoryPercent = 50});
  const struct {
    std::uint64_t diskUsed, diskTotal, ramUsed, ramTotal;
    std::vector<std::string> events;
  } steps[] = {
      {89, 100, 49, 100, {}},
      {9, 10, 1, 2, {"disk_high a h 90.0", "memory_high a h 50.0"}},  // at the line, exactly
      {99, 100, 99, 100, {}},
      {86, 100, 46, 100, {}},
      {85, 100, 45, 100, {}},  // 5 points below is not below that
      {0, 0, 0, 0, {}},        // no total: nothing to say
      {849, 1000, 1, 1, {"disk_ok a h 84.9"}},
      {90, 100, 449, 1000, {"disk_high a h 90.0", "memory_ok a h 44.9"}},
      {~0ULL - 1, ~0ULL, ~0ULL - 1, ~0ULL, {"memory_high a h 100.0"}},  // figures near 2^64 too
  };
  for (const auto& s : steps) {
    f.Report("a", report("h", s.diskUsed, s.diskTotal, s.ramUsed, s.ramTotal));
    EXPECT_EQ(f.outlet.Take(), s.events) << s.diskUsed << "/" << s.diskTotal;
  }
  EXPECT_EQ(f.outlet.texts[0], "h (id a) disk at 90.0 %");
  EXPECT_EQ(f.outlet.texts[1], "h (id a) memory at 50.0 %");
  EXPECT_EQ(f.outlet.texts[2], "h (id a) disk back to 84.9 %");
  EXPECT_EQ(f.outlet.texts[4], "h (id a) memory back to 44.9 %");
  EXPECT_EQ(f.engine->Firing(), 2u);

  // Off by default; a report that ends a down state says so before its usage.
  Fleet off;
  off.Report("a", report("h", 100, 100, 100, 100));
  off.CheckAt(60);
  Fleet both({.diskPercent = 90});
  both.Report("a", report("h"));
  both.CheckAt(60);
  both.Report("a", report("h", 95, 100));
  EXPECT_THAT(off.outlet.Take(), ElementsAre("down a h"));
  EXPECT_THAT(both.outlet.Take(), ElementsAre("down a h", "up a h", "disk_high a h 95.0"));
}

// Agents loaded from saved state at start: deadlines from the later of their LastSeen and the
// start, those already down when the state was written down from the start without an event.
TEST(Engine, LoadedAgentsCountFromTheStart) {
  testing::LogCapture logs;
  Clock clock;
  clock.Set(1000);  // the start
  Outlet outlet;
  auto engine = Engine::New({.after = 60s, .diskPercent = 90, .clock = clock.Get()});
  auto registry = store::Store::New({.clock = clock.Get(), .maxAgents = 0, .watcher = engine.get()});
  const auto loaded = [](std::string id, double lastSeen, std::uint64_t diskUsed = 10) {
    return std::make_shared<const store::AgentStats>(store::AgentStats{
        .ID = id, .Hostname = "h-" + id, .DiskUsage = diskUsed, .DiskTotal = 100, .LastSeen = at(lastSeen)});
  };
  const std::vector<store::AgentRef> agents = {
      loaded("gone", 300),      // 300 + 60 < 400, the write: down already
      loaded("edge", 340),      // 340 + 60 = 400 is not before the write: live then
      loaded("late", 399),      // went silent between the write and the start
      loaded("ahead", 1020),    // a LastSeen ahead of the start counts from itself
      loaded("full", 900, 95),  // high already: no new event
      loaded("reporting", 990),
  };
  engine->Start({&outlet}, agents, at(400));
  EXPECT_THAT(outlet.Take(), IsEmpty());
  EXPECT_EQ(engine->Firing(), 2u);  // gone down, full's disk

  clock.Set(1030);
  ASSERT_TRUE(registry->UpdateAgent("reporting", report("h-reporting")).has_value());
  clock.Set(1059.9);
  engine->Check();
  EXPECT_THAT(outlet.Take(), IsEmpty());
  clock.Set(1060);
  engine->Check();
  EXPECT_THAT(outlet.Take(),
              UnorderedElementsAre("down edge h-edge", "down full h-full", "down late h-late"));
  clock.Set(1080);
  engine->Check();
  EXPECT_THAT(outlet.Take(), ElementsAre("down ahead h-ahead"));

  clock.Set(1100);
  ASSERT_TRUE(registry->UpdateAgent("gone", report("h-gone")).has_value());
  ASSERT_TRUE(registry->UpdateAgent("full", report("h-full", 80)).has_value());
  EXPECT_THAT(outlet.Take(), ElementsAre("up gone h-gone", "up full h-full", "disk_ok full h-full 80.0"));
  EXPECT_EQ(outlet.texts[outlet.texts.size() - 3], "h-gone (id gone) is up again after 13m20s");
  EXPECT_EQ(outlet.raw[outlet.raw.size() - 3].since.UnixNanos(), at(360).UnixNanos());
  EXPECT_EQ(outlet.raw.back().since.UnixNanos(), at(900).UnixNanos());
}

// The events of one check pass are pushed between one Hold and its Release.
TEST(Engine, ChecksHoldTheOutletsForTheirPass) {
  Fleet f;
  for (int i = 0; i < 600; ++i) f.Report("agent-" + std::to_string(i), report("h"));
  f.CheckAt(30);
  EXPECT_EQ(f.outlet.holds, 1);
  EXPECT_EQ(f.outlet.open, 0);
  f.CheckAt(60);
  EXPECT_EQ(f.outlet.holds, 2);
  EXPECT_EQ(f.outlet.open, 0);
  EXPECT_EQ(f.outlet.Take().size(), 600u);
  const auto raised = f.engine->Raised();
  EXPECT_EQ(raised[static_cast<std::size_t>(Kind::Down)], 600u);
  EXPECT_EQ(raised[static_cast<std::size_t>(Kind::Up)], 0u);
}

// A pass over the firing alerts takes each once, whole agents at a time, in pieces of at most
// max, and stops at the end.
TEST(Engine, CollectFiringWalksTheStateInPieces) {
  Fleet f({.diskPercent = 90, .memoryPercent = 90});
  for (int i = 0; i < 7; ++i) f.Report("gone-" + std::to_string(i), report("g", 95, 100));
  f.CheckAt(30);
  for (int i = 0; i < 50; ++i) f.Report("quiet-" + std::to_string(i), report("q"));
  for (int i = 0; i < 20; ++i) f.Report("full-" + std::to_string(i), report("f", 95, 100, 99, 100));
  f.CheckAt(60);
  ASSERT_EQ(f.engine->Firing(), 20u * 2 + 7 * 2);

  FiringCursor cursor;
  std::vector<std::string> seen;
  int pieces = 0;
  for (bool done = false; !done; ++pieces) {
    std::vector<Event> out;
    done = f.engine->CollectFiring(cursor, 5, out);
    EXPECT_LE(out.size(), 5u);
    for (std::size_t i = 0; i + 1 < out.size(); i += 2) {
      EXPECT_EQ(out[i].agent, out[i + 1].agent);  // an agent's two alerts stay together
    }
    for (const Event& e : out) {
      seen.push_back(std::string(KindName(e.kind)) + " " + e.agent->ID);
      EXPECT_EQ(e.at.UnixNanos(), at(60).UnixNanos());
    }
    ASSERT_LT(pieces, 100);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen.size(), 54u);
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(pieces, 14);  // 27 agents of two alerts, two agents a piece
}

TEST(Engine, LogsEachEventAtInfo) {
  Fleet f({.diskPercent = 90});
  f.Report("a", report("web a", 95, 100));
  f.CheckAt(60);
  f.clock.Set(61.5);
  f.Report("a", report("web a", 50, 100));
  f.registry->DeleteAgent("a");
  std::vector<std::string> info;
  for (const std::string& line : f.logs.Take()) {
    if (line.starts_with("INFO")) info.push_back(line);
  }
  EXPECT_THAT(
      info,
      ElementsAre(
          "INFO Agent disk high agentID=a hostname=\"web a\" lastSeen=2026-12-20T10:00:00.000Z value=95",
          "INFO Agent down agentID=a hostname=\"web a\" lastSeen=2026-12-20T10:00:00.000Z",
          "INFO Agent up agentID=a hostname=\"web a\" lastSeen=2026-12-20T10:01:01.500Z",
          "INFO Agent disk ok agentID=a hostname=\"web a\" lastSeen=2026-12-20T10:01:01.500Z value=50"));
}

}  // namespace
}  // namespace vantrel::alert
