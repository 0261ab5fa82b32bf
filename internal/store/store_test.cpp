#include "internal/store/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log_capture_test.hpp"

namespace vantrel::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr std::int64_t second = 1'000'000'000;
constexpr std::int64_t base = 1797760800 * second;  // 2026-12-20T10:00:00Z

// FakeClock answers base, base+1s, base+2s, ... one step per reading.
struct FakeClock {
  std::shared_ptr<std::atomic<std::int64_t>> readings = std::make_shared<std::atomic<std::int64_t>>(0);
  timeutil::Clock Clock() const {
    return [r = readings] { return timeutil::Time::FromUnix(base + r->fetch_add(1) * second, 3600); };
  }
};

stats::Stats report(std::string host, double cpu, std::uint64_t n = 1) {
  stats::Stats s;
  s.CPUUsage = cpu;
  s.RAMUsage = n;
  s.RAMTotal = n + 1;
  s.DiskUsage = n + 2;
  s.DiskTotal = n + 3;
  s.Hostname = std::move(host);
  return s;
}

std::vector<std::string> idsOf(const std::vector<AgentRef>& records) {
  std::vector<std::string> ids;
  for (const AgentRef& r : records) {
    ids.push_back(r->ID);
  }
  return ids;
}

TEST(StoreTest, ReportReplacesTheWholeRecord) {
  FakeClock clock;
  auto s = Store::New(clock.Clock());
  stats::Stats first = report("web-1", 12.5, 10);
  first.Timestamp = timeutil::Time::FromUnix(5 * second, 0);
  EXPECT_TRUE(s->UpdateAgent("web", first));
  AgentRef before = s->GetAgent("web");
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(before->ID, "web");
  EXPECT_EQ(before->Hostname, "web-1");
  EXPECT_EQ(before->CPUUsage, 12.5);
  EXPECT_EQ(before->RAMUsage, 10u);
  EXPECT_EQ(before->RAMTotal, 11u);
  EXPECT_EQ(before->DiskUsage, 12u);
  EXPECT_EQ(before->DiskTotal, 13u);
  // LastSeen is the server's clock; the report's own Timestamp plays no part.
  EXPECT_EQ(before->LastSeen.UnixNanos(), base);
  EXPECT_EQ(before->LastSeen.OffsetSeconds(), 3600);

  EXPECT_TRUE(s->UpdateAgent("web", report("web-2", 50, 20)));
  AgentRef after = s->GetAgent("web");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->Hostname, "web-2");
  EXPECT_EQ(after->CPUUsage, 50);
  EXPECT_EQ(after->DiskTotal, 23u);
  EXPECT_EQ(after->LastSeen.UnixNanos(), base + second);
  EXPECT_THAT(idsOf(s->GetAllAgents()), ElementsAre("web"));

  // The record handed out before is untouched.
  EXPECT_EQ(before->Hostname, "web-1");
  EXPECT_EQ(before->CPUUsage, 12.5);
  EXPECT_EQ(before->LastSeen.UnixNanos(), base);
}

TEST(StoreTest, RenameLastsUntilTheNextReport) {
  FakeClock clock;
  auto s = Store::New(clock.Clock());
  EXPECT_TRUE(s->UpdateAgent("web", report("web-1", 7)));
  AgentRef reported = s->GetAgent("web");

  ASSERT_TRUE(s->UpdateHostname("web", "  Front <1>  ").has_value());
  AgentRef renamed = s->GetAgent("web");
  EXPECT_EQ(renamed->Hostname, "  Front <1>  ");
  EXPECT_EQ(renamed->ID, "web");
  EXPECT_EQ(renamed->CPUUsage, 7);
  EXPECT_EQ(renamed->RAMTotal, 2u);
  EXPECT_EQ(renamed->LastSeen.UnixNanos(), reported->LastSeen.UnixNanos());
  EXPECT_EQ(reported->Hostname, "web-1");

  ASSERT_TRUE(s->UpdateHostname("web", "").has_value());
  EXPECT_EQ(s->GetAgent("web")->Hostname, "");
  EXPECT_EQ(renamed->Hostname, "  Front <1>  ");

  EXPECT_TRUE(s->UpdateAgent("web", report("web-1", 8)));
  EXPECT_EQ(s->GetAgent("web")->Hostname, "web-1");
}

TEST(StoreTest, RenameOfAnUnknownAgentChangesNothing) {
  FakeClock clock;
  auto s = Store::New(clock.Clock());
  EXPECT_TRUE(s->UpdateAgent("web", report("web-1", 1)));
  const AgentRef before = s->GetAgent("web");

  Status got = s->UpdateHostname("WEB", "other");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ErrAgentNotFound());
  EXPECT_TRUE(got.error().Is(Error::Kind::NotFound));
  EXPECT_EQ(got.error().Message(), "agent not found");
  EXPECT_EQ(s->GetAgent("WEB"), nullptr);
  EXPECT_EQ(s->GetAgent("web"), before);
  EXPECT_THAT(idsOf(s->GetAllAgents()), ElementsAre("web"));
}

TEST(StoreTest, IDsAreComparedByteForByte) {
  auto s = Store::New(FakeClock().Clock());
  for (const char* id : {"web", "WEB", "Web", "web ", ""}) {
    EXPECT_TRUE(s->UpdateAgent(id, report(std::string("host of ") + id, 1)));
  }
  EXPECT_THAT(idsOf(s->GetAllAgents()), UnorderedElementsAre("web", "WEB", "Web", "web ", ""));
  EXPECT_EQ(s->GetAgent("WEB")->Hostname, "host of WEB");
  EXPECT_EQ(s->GetAgent("")->Hostname, "host of ");
  EXPECT_EQ(s->GetAgent("wEb"), nullptr);

  s->DeleteAgent("WEB");
  s->DeleteAgent("absent");
  EXPECT_THAT(idsOf(s->GetAllAgents()), UnorderedElementsAre("web", "Web", "web ", ""));
}

TEST(StoreTest, ListIsASnapshot) {
  auto s = Store::New(FakeClock().Clock());
  EXPECT_THAT(s->GetAllAgents(), IsEmpty());

  EXPECT_TRUE(s->UpdateAgent("a", report("a1", 1)));
  EXPECT_TRUE(s->UpdateAgent("b", report("b1", 2)));
  const std::vector<AgentRef> list = s->GetAllAgents();
  EXPECT_TRUE(s->UpdateAgent("a", report("a2", 3)));
  ASSERT_TRUE(s->UpdateHostname("b", "b-renamed").has_value());
  s->DeleteAgent("a");
  EXPECT_TRUE(s->UpdateAgent("c", report("c1", 4)));

  ASSERT_EQ(list.size(), 2u);
  std::vector<std::string> hosts;
  for (const AgentRef& r : list) {
    hosts.push_back(r->Hostname);
  }
  EXPECT_THAT(hosts, UnorderedElementsAre("a1", "b1"));
  EXPECT_THAT(idsOf(s->GetAllAgents()), UnorderedElementsAre("b", "c"));
}

// Deleting from the front, the middle and the end leaves every other agent reachable by ID,
// reported to in place (no second record) and listed once.
TEST(StoreTest, DeletesLeaveTheOthersWhole) {
  auto s = Store::New(FakeClock().Clock());
  for (const char* id : {"a", "b", "c", "d", "e", "f"}) {
    EXPECT_TRUE(s->UpdateAgent(id, report(std::string(id) + "1", 1)));
  }
  s->DeleteAgent("c");
  s->DeleteAgent("a");
  s->DeleteAgent("f");
  s->DeleteAgent("a");
  for (const char* id : {"b", "d", "e"}) {
    EXPECT_TRUE(s->UpdateAgent(id, report(std::string(id) + "2", 2)));
  }
  ASSERT_TRUE(s->UpdateHostname("e", "e3").has_value());
  EXPECT_THAT(idsOf(s->GetAllAgents()), UnorderedElementsAre("b", "d", "e"));
  EXPECT_EQ(s->CountAllAgents(), 3u);
  for (const auto& [id, host] : {std::pair{"b", "b2"}, {"d", "d2"}, {"e", "e3"}}) {
    const AgentRef r = s->GetAgent(id);
    ASSERT_NE(r, nullptr) << id;
    EXPECT_EQ(r->Hostname, host);
  }
  for (const char* gone : {"a", "c", "f"}) {
    EXPECT_EQ(s->GetAgent(gone), nullptr) << gone;
  }
  EXPECT_TRUE(s->UpdateAgent("a", report("a2", 3)));
  EXPECT_THAT(idsOf(s->GetAllAgents()), UnorderedElementsAre("a", "b", "d", "e"));
}

// The count and the filtered read see what a full read sees, and log the same line with the
// count of all records.
TEST(StoreTest, CountAndFilteredReadsMatchTheFullRead) {
  auto s = Store::New(FakeClock().Clock());
  EXPECT_EQ(s->CountAllAgents(), 0u);
  EXPECT_THAT(s->GetAllAgentsWhere([](const AgentStats&) { return true; }), IsEmpty());
  for (const char* id : {"a", "b", "c", "d"}) {
    EXPECT_TRUE(s->UpdateAgent(id, report(std::string(id) + "-host", 1)));
  }
  ASSERT_TRUE(s->UpdateHostname("c", "picked").has_value());

  testing::LogCapture logs;
  EXPECT_EQ(s->CountAllAgents(), 4u);
  EXPECT_THAT(idsOf(s->GetAllAgentsWhere([](const AgentStats& r) { return r.Hostname == "picked"; })),
              ElementsAre("c"));
  EXPECT_EQ(idsOf(s->GetAllAgentsWhere([](const AgentStats&) { return true; })), idsOf(s->GetAllAgents()));
  EXPECT_THAT(logs.Take(),
              ElementsAre("DEBUG All agents retrieved count=4", "DEBUG All agents retrieved count=4",
                          "DEBUG All agents retrieved count=4", "DEBUG All agents retrieved count=4"));
}

TEST(StoreTest, LogsEachOperation) {
  testing::LogCapture logs;
  auto s = Store::New(FakeClock().Clock());
  EXPECT_TRUE(s->UpdateAgent("web", report("web 1", 12.5)));
  s->GetAgent("web");
  s->GetAgent("nope");
  s->GetAllAgents();
  ASSERT_TRUE(s->UpdateHostname("web", "front").has_value());
  ASSERT_FALSE(s->UpdateHostname("nope", "x").has_value());
  s->DeleteAgent("web");
  s->DeleteAgent("web");
  EXPECT_THAT(logs.Take(),
              ElementsAre("DEBUG Agent stats updated agentID=web hostname=\"web 1\" cpu=12.5",
                          "DEBUG Agent retrieved agentID=web hostname=\"web 1\"",
                          "DEBUG Agent not found agentID=nope", "DEBUG All agents retrieved count=1",
                          "DEBUG Agent hostname updated agentID=web hostname=front",
                          "DEBUG Agent not found for hostname update agentID=nope",
                          "DEBUG Agent deleted agentID=web", "DEBUG Agent deleted agentID=web"));
}

// At the bound a new ID is refused and nothing changes, known agents go on reporting, and one
// WARN line covers the whole episode until a deletion brings the registry below the bound.
TEST(StoreTest, AgentLimitRefusesNewIDsOnlyAndWarnsOncePerEpisode) {
  testing::LogCapture logs;
  auto s = Store::New({.clock = FakeClock().Clock(), .maxAgents = 2});
  ASSERT_TRUE(s->UpdateAgent("a", report("a1", 1)).has_value());
  ASSERT_TRUE(s->UpdateAgent("b", report("b1", 2)).has_value());
  logs.Clear();

  EXPECT_EQ(s->UpdateAgent("c", report("c1", 3)), Fail(ErrAgentLimit()));
  EXPECT_EQ(s->UpdateAgent("d", report("d1", 4)), Fail(ErrAgentLimit()));
  EXPECT_TRUE(s->UpdateAgent("a", report("a2", 5)).has_value());
  EXPECT_TRUE(s->UpdateHostname("b", "b-renamed").has_value());
  EXPECT_THAT(idsOf(s->GetAllAgents()), UnorderedElementsAre("a", "b"));
  EXPECT_EQ(s->GetAgent("a")->Hostname, "a2");
  s->DeleteAgent("nope");  // not below the bound: still the same episode
  EXPECT_FALSE(s->UpdateAgent("e", report("e1", 6)).has_value());
  std::vector<std::string> warns;
  for (const std::string& line : logs.Take()) {
    if (line.starts_with("WARN")) warns.push_back(line);
  }
  EXPECT_THAT(warns, ElementsAre("WARN Agent limit reached maxAgents=2 agentID=c"));

  s->DeleteAgent("a");
  EXPECT_TRUE(s->UpdateAgent("c", report("c1", 7)).has_value());
  EXPECT_FALSE(s->UpdateAgent("f", report("f1", 8)).has_value());
  EXPECT_FALSE(s->UpdateAgent("g", report("g1", 9)).has_value());
  warns.clear();
  for (const std::string& line : logs.Take()) {
    if (line.starts_with("WARN")) warns.push_back(line);
  }
  EXPECT_THAT(warns, ElementsAre("WARN Agent limit reached maxAgents=2 agentID=f"));
  EXPECT_THAT(idsOf(s->GetAllAgents()), UnorderedElementsAre("b", "c"));
}

// Recorder keeps what a watcher hears, one line per call, and the records it was given.
struct Recorder : Watcher {
  std::vector<std::string> heard;
  std::vector<AgentRef> records;
  void Stored(const AgentRef& r) override { hear("stored", r); }
  void Renamed(const AgentRef& r) override { hear("renamed", r); }
  void Deleted(const AgentStats& r) override { heard.push_back("deleted " + r.ID + " " + r.Hostname); }
  void hear(const char* what, const AgentRef& r) {
    heard.push_back(std::string(what) + " " + r->ID + " " + r->Hostname);
    records.push_back(r);
  }
};

// The watcher hears each change that took place, with the very record installed, and nothing
// of what changed nothing: a report refused at the bound, a rename or deletion of no record.
TEST(StoreTest, WatcherHearsEveryChangeWithTheRecordInstalled) {
  Recorder w;
  auto s = Store::New({.clock = FakeClock().Clock(), .maxAgents = 2, .watcher = &w});
  ASSERT_TRUE(s->UpdateAgent("a", report("a1", 1)).has_value());
  EXPECT_EQ(w.records.back(), s->GetAgent("a"));
  ASSERT_TRUE(s->UpdateAgent("b", report("b1", 2)).has_value());
  ASSERT_TRUE(s->UpdateAgent("a", report("a2", 3)).has_value());
  EXPECT_EQ(w.records.back(), s->GetAgent("a"));
  EXPECT_FALSE(s->UpdateAgent("c", report("c1", 4)).has_value());
  ASSERT_TRUE(s->UpdateHostname("b", "b-renamed").has_value());
  EXPECT_EQ(w.records.back(), s->GetAgent("b"));
  EXPECT_FALSE(s->UpdateHostname("nope", "x").has_value());
  s->DeleteAgent("nope");
  s->DeleteAgent("a");
  EXPECT_THAT(w.heard, ElementsAre("stored a a1", "stored b b1", "stored a a2", "renamed b b-renamed",
                                   "deleted a a2"));
}

std::vector<std::string> idsOf(const std::vector<Deletion>& deletions) {
  std::vector<std::string> ids;
  for (const Deletion& d : deletions) {
    ids.push_back(d.ID);
  }
  return ids;
}

// A deletion is remembered with the clock's time when a record goes, oldest first, and is
// forgotten once its agent reports again; an ID without a record, or a report refused at the
// bound, leaves the memory as it was.
TEST(StoreTest, RemembersDeletionsUntilTheAgentReportsAgain) {
  auto s = Store::New({.clock = FakeClock().Clock(), .maxAgents = 3});
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(s->UpdateAgent(id, report("h", 1)).has_value());  // clock readings 0, 1, 2
  }
  EXPECT_THAT(s->GetRecentDeletions(), IsEmpty());
  s->DeleteAgent("b");  // 4 (GetRecentDeletions read 3)
  s->DeleteAgent("never");
  s->DeleteAgent("b");  // gone already: still the first deletion
  s->DeleteAgent("a");  // 5
  std::vector<Deletion> got = s->GetRecentDeletions();
  EXPECT_THAT(idsOf(got), ElementsAre("b", "a"));
  EXPECT_EQ(got[0].At.UnixNanos(), base + 4 * second);
  EXPECT_EQ(got[1].At.UnixNanos(), base + 5 * second);

  ASSERT_TRUE(s->UpdateAgent("b", report("h", 2)).has_value());
  ASSERT_TRUE(s->UpdateAgent("d", report("h", 3)).has_value());
  EXPECT_FALSE(s->UpdateAgent("a", report("h", 4)).has_value());  // at the bound: a stays deleted
  EXPECT_THAT(idsOf(s->GetRecentDeletions()), ElementsAre("a"));

  s->DeleteAgent("b");  // deleted again: one entry, the latest
  ASSERT_TRUE(s->UpdateAgent("a", report("h", 5)).has_value());
  EXPECT_THAT(idsOf(s->GetRecentDeletions()), ElementsAre("b"));
}

// Past MaxDeletions the oldest go first, so a bulk removal costs at most that many entries.
TEST(StoreTest, KeepsTheLatestMaxDeletions) {
  auto s = Store::New([] { return timeutil::Time::FromUnix(base, 0); });  // all within the hour
  constexpr std::size_t n = MaxDeletions + 5;
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(s->UpdateAgent("a" + std::to_string(i), report("h", 1)).has_value());
  }
  for (std::size_t i = 0; i < n; ++i) {
    s->DeleteAgent("a" + std::to_string(i));
  }
  const std::vector<Deletion> got = s->GetRecentDeletions();
  ASSERT_EQ(got.size(), MaxDeletions);
  EXPECT_EQ(got.front().ID, "a5");
  EXPECT_EQ(got.back().ID, "a" + std::to_string(n - 1));
  // The dropped ones are forgotten for good: a report of one of them is no trouble either.
  ASSERT_TRUE(s->UpdateAgent("a0", report("h", 2)).has_value());
  ASSERT_TRUE(s->UpdateAgent("a5", report("h", 2)).has_value());
  EXPECT_EQ(s->GetRecentDeletions().size(), MaxDeletions - 1);
}

// Restored records are stored as they are, the registry's own clock never read for them, up to
// the bound, and from then on they behave as reported ones.
TEST(StoreTest, RestoreKeepsRecordsAsGivenUpToTheBound) {
  testing::LogCapture logs;
  FakeClock clock;
  auto s = Store::New({.clock = clock.Clock(), .maxAgents = 3});
  ASSERT_TRUE(s->UpdateAgent("held", report("h", 1)).has_value());  // reading 0
  const auto record = [](std::string id, std::int64_t seen) {
    return std::make_shared<const AgentStats>(AgentStats{.ID = std::move(id),
                                                         .Hostname = "renamed",
                                                         .CPUUsage = 7.5,
                                                         .RAMUsage = 1,
                                                         .RAMTotal = 2,
                                                         .DiskUsage = 3,
                                                         .DiskTotal = 4,
                                                         .LastSeen = timeutil::Time::FromUnix(seen, -7200)});
  };
  const std::vector<AgentRef> file = {record("down", 5 * second), record("held", 6 * second),
                                      record("stale", 7 * second), record("cut", 8 * second)};
  logs.Clear();
  EXPECT_EQ(s->Restore(file), 2u);
  EXPECT_THAT(logs.Lines(), IsEmpty());
  EXPECT_EQ(clock.readings->load(), 1);
  EXPECT_EQ(s->GetAgent("down"), file[0]);
  EXPECT_EQ(s->GetAgent("stale"), file[2]);
  EXPECT_EQ(s->GetAgent("cut"), nullptr);
  EXPECT_EQ(s->GetAgent("held")->Hostname, "h");                    // what the registry held stays
  EXPECT_FALSE(s->UpdateAgent("new", report("h", 1)).has_value());  // full (reading 1)
  ASSERT_TRUE(s->UpdateAgent("down", report("back", 2)).has_value());
  EXPECT_EQ(s->GetAgent("down")->Hostname, "back");
  EXPECT_EQ(s->GetAgent("down")->LastSeen.UnixNanos(), base + 2 * second);
}

// The generation tells a change of the records from none: lookups, refusals and changes that
// find nothing to change leave it as it is.
TEST(StoreTest, GenerationCountsChangesOnly) {
  auto s = Store::New({.clock = FakeClock().Clock(), .maxAgents = 1});
  std::uint64_t last = s->Generation();
  const auto changed = [&] {
    const std::uint64_t now = s->Generation();
    const bool moved = now != last;
    last = now;
    return moved;
  };
  ASSERT_TRUE(s->UpdateAgent("a", report("h", 1)).has_value());
  EXPECT_TRUE(changed());
  ASSERT_TRUE(s->UpdateAgent("a", report("h", 1)).has_value());  // same figures, new LastSeen
  EXPECT_TRUE(changed());
  EXPECT_FALSE(s->UpdateAgent("b", report("h", 1)).has_value());
  (void)s->GetAgent("a");
  (void)s->GetAllAgents();
  EXPECT_FALSE(s->UpdateHostname("nope", "x").has_value());
  s->DeleteAgent("nope");
  EXPECT_FALSE(changed());
  ASSERT_TRUE(s->UpdateHostname("a", "x").has_value());
  EXPECT_TRUE(changed());
  s->DeleteAgent("a");
  EXPECT_TRUE(changed());
  EXPECT_EQ(s->Restore({}), 0u);
  EXPECT_FALSE(changed());
  AgentStats a;
  a.ID = "a";
  const AgentRef back = std::make_shared<const AgentStats>(std::move(a));
  EXPECT_EQ(s->Restore(std::span(&back, 1)), 1u);
  EXPECT_TRUE(changed());
}

TEST(StoreTest, NoBoundByDefault) {
  auto s = Store::New(FakeClock().Clock());
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(s->UpdateAgent("a" + std::to_string(i), report("h", 1)).has_value());
  }
  EXPECT_EQ(s->GetAllAgents().size(), 1000u);
}

// Readers, reports and renames in parallel: every reader sees whole records, and because the
// clock is read under the lock, the record left last carries the latest reading.
TEST(StoreTest, ConcurrentUseKeepsRecordsWhole) {
  FakeClock clock;
  auto s = Store::New(clock.Clock());
  constexpr int perThread = 300;
  std::atomic<bool> torn = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        const auto n = static_cast<std::uint64_t>(t * perThread + i);
        EXPECT_TRUE(s->UpdateAgent("shared", report("h" + std::to_string(n), static_cast<double>(n), n)));
        (void)s->UpdateHostname("shared", "renamed");
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < perThread; ++i) {
        for (const AgentRef& r : s->GetAllAgents()) {
          if (r->Hostname != "renamed" && r->Hostname != "h" + std::to_string(r->RAMUsage)) {
            torn = true;
          }
          if (r->RAMTotal != r->RAMUsage + 1 || r->CPUUsage != static_cast<double>(r->RAMUsage)) {
            torn = true;
          }
        }
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_FALSE(torn);
  AgentRef last = s->GetAgent("shared");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->LastSeen.UnixNanos(), base + (clock.readings->load() - 1) * second);
}

}  // namespace
}  // namespace vantrel::store
