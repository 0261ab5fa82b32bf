#include "internal/store/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log_capture_test.hpp"

// Run under ThreadSanitizer (ctest -L concurrency on the TSan tree): a data race in the registry
// fails the run there even when every assertion below holds.
namespace vantrel::store {
namespace {

// A report whose every figure derives from n, so a reader can tell a whole record from a torn one.
stats::Stats report(std::uint64_t n) {
  stats::Stats s;
  s.CPUUsage = static_cast<double>(n % 100);
  s.RAMUsage = n;
  s.RAMTotal = n + 1;
  s.DiskUsage = n + 2;
  s.DiskTotal = n + 3;
  s.Hostname = "h" + std::to_string(n);
  return s;
}

bool whole(const AgentStats& r) {
  const bool figures = r.RAMTotal == r.RAMUsage + 1 && r.DiskUsage == r.RAMUsage + 2 &&
                       r.DiskTotal == r.RAMUsage + 3 && r.CPUUsage == static_cast<double>(r.RAMUsage % 100);
  const bool host = r.Hostname == "h" + std::to_string(r.RAMUsage) || r.Hostname.starts_with("renamed-");
  return figures && host && r.ID.starts_with("agent-");
}

TEST(StoreConcurrencyTest, MixedWritersAndReadersOnlySeeWholeRecords) {
  vantrel::testing::LogCapture logs;  // every line is still formatted and written, out of sight
  auto s = Store::New();
  constexpr int threadsPerRole = 3;
  constexpr int ops = 1500;
  constexpr int ids = 8;
  std::atomic<int> torn = 0;
  std::atomic<int> seen = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < threadsPerRole; ++t) {
    threads.emplace_back([&, t] {  // reporter
      for (int i = 0; i < ops; ++i) {
        const auto n = static_cast<std::uint64_t>(t * ops + i);
        EXPECT_TRUE(s->UpdateAgent("agent-" + std::to_string(i % ids), report(n)));
      }
    });
    threads.emplace_back([&, t] {  // renamer and deleter
      for (int i = 0; i < ops; ++i) {
        const std::string id = "agent-" + std::to_string((i + t) % ids);
        if (i % 7 == 0) {
          s->DeleteAgent(id);
        } else {
          (void)s->UpdateHostname(id, "renamed-" + std::to_string(i));
        }
      }
    });
    threads.emplace_back([&, t] {  // reader of single records and of the whole list
      for (int i = 0; i < ops; ++i) {
        if (AgentRef r = s->GetAgent("agent-" + std::to_string((i * 3 + t) % ids))) {
          torn += whole(*r) ? 0 : 1;
          ++seen;
        }
        if (i % 10 == 0) {
          for (const AgentRef& r : s->GetAllAgents()) {
            torn += whole(*r) ? 0 : 1;
            ++seen;
          }
        }
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(torn, 0);
  EXPECT_GT(seen, 0);
  for (const AgentRef& r : s->GetAllAgents()) {
    EXPECT_TRUE(whole(*r)) << r->ID << " " << r->Hostname;
  }
}

TEST(StoreConcurrencyTest, HeldRecordStaysUnchangedAcrossLaterChanges) {
  vantrel::testing::LogCapture logs;  // every line is still formatted and written, out of sight
  auto s = Store::New();
  EXPECT_TRUE(s->UpdateAgent("agent-held", report(42)));
  const AgentRef held = s->GetAgent("agent-held");
  ASSERT_NE(held, nullptr);
  const AgentStats copy = *held;

  std::atomic<bool> changed = false;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        switch ((i + t) % 3) {
          case 0:
            EXPECT_TRUE(s->UpdateAgent("agent-held", report(static_cast<std::uint64_t>(1000 + i))));
            break;
          case 1:
            (void)s->UpdateHostname("agent-held", "renamed-" + std::to_string(i));
            break;
          case 2:
            s->DeleteAgent("agent-held");
            break;
        }
      }
    });
  }
  // The holder keeps reading its record while the writers replace and remove it.
  for (int i = 0; i < 2000; ++i) {
    if (held->Hostname != copy.Hostname || held->RAMUsage != copy.RAMUsage ||
        held->LastSeen.UnixNanos() != copy.LastSeen.UnixNanos()) {
      changed = true;
    }
  }
  for (std::thread& t : writers) {
    t.join();
  }
  EXPECT_FALSE(changed);
  EXPECT_EQ(held->ID, copy.ID);
  EXPECT_EQ(held->Hostname, "h42");
  EXPECT_EQ(held->CPUUsage, copy.CPUUsage);
  EXPECT_EQ(held->RAMTotal, copy.RAMTotal);
  EXPECT_EQ(held->DiskUsage, copy.DiskUsage);
  EXPECT_EQ(held->DiskTotal, copy.DiskTotal);
}

// New IDs land in different parts of the registry; the bound still holds for all of them at
// once, and the episode still logs one WARN line.
TEST(StoreConcurrencyTest, BoundHoldsForNewIDsFromManyThreads) {
  vantrel::testing::LogCapture logs;
  constexpr std::size_t bound = 500;
  auto s = Store::New({.maxAgents = bound});
  std::atomic<std::size_t> stored = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        const std::string id = "agent-" + std::to_string(t) + "-" + std::to_string(i);
        if (s->UpdateAgent(id, report(static_cast<std::uint64_t>(i)))) ++stored;
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(stored, bound);
  EXPECT_EQ(s->GetAllAgents().size(), bound);
  EXPECT_EQ(s->CountAllAgents(), bound);
  std::size_t warns = 0;
  for (const std::string& line : logs.Lines()) {
    warns += line.starts_with("WARN Agent limit reached") ? 1 : 0;
  }
  EXPECT_EQ(warns, 1u);
}

// Deletes (single ones and runs of them, as the stale removal makes) race reports of the same
// IDs: each ID ends with its record or with its deletion remembered, never both or neither,
// since a report forgets a deletion in the same turn of its shard's lock. With a clock that
// ages deletions out as fast as they come, the oldest are dropped all the while, and still no
// ID has both.
TEST(StoreConcurrencyTest, EveryIDEndsWithItsRecordOrItsDeletion) {
  vantrel::testing::LogCapture logs;
  constexpr int ids = 200;
  const auto id = [](int i) { return "agent-" + std::to_string(i); };
  const auto race = [&](Store& s, std::set<std::string>& held, std::set<std::string>& deleted) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 30; ++round) {
          for (int i = t; i < ids; i += 2) {
            EXPECT_TRUE(s.UpdateAgent(id(i), report(static_cast<std::uint64_t>(i))));
          }
        }
      });
      threads.emplace_back([&, t] {
        for (int round = 0; round < 30; ++round) {
          for (int i = (t + round) % 3; i < ids; i += 3) {
            s.DeleteAgent(id(i));
          }
          (void)s.GetRecentDeletions();
        }
      });
    }
    for (std::thread& t : threads) {
      t.join();
    }
    for (const AgentRef& r : s.GetAllAgents()) held.insert(r->ID);
    for (const Deletion& d : s.GetRecentDeletions()) {
      EXPECT_TRUE(deleted.insert(d.ID).second) << "twice: " << d.ID;
    }
  };

  {
    std::set<std::string> held, deleted;
    race(*Store::New(), held, deleted);
    for (int i = 0; i < ids; ++i) {
      EXPECT_NE(held.contains(id(i)), deleted.contains(id(i))) << id(i);
    }
  }
  {
    auto minutes = std::make_shared<std::atomic<std::int64_t>>(0);
    auto s = Store::New([minutes] { return timeutil::Time::FromUnix((*minutes)++ * 60'000'000'000, 0); });
    std::set<std::string> held, deleted;
    race(*s, held, deleted);
    EXPECT_LT(deleted.size(), 60u);
    for (const std::string& d : deleted) {
      EXPECT_FALSE(held.contains(d)) << d;
    }
  }
}

}  // namespace
}  // namespace vantrel::store
