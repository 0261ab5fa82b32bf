#include "internal/alert/alert.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log_capture_test.hpp"

// Run under ThreadSanitizer (ctest -L concurrency on the TSan tree): a data race in the engine
// fails the run there even when every assertion below holds.
namespace vantrel::alert {
namespace {

// Outlet keeps every agent's events in the order they arrived.
struct Outlet : alert::Outlet {
  std::mutex mu;
  std::map<std::string, std::vector<Kind>> byAgent;
  void Push(const Event& e) override {
    std::lock_guard lock(mu);
    byAgent[e.agent->ID].push_back(e.kind);
  }
  void Hold() override {}
  void Release() override {}
};

// Reports, renames and deletions of a few agents race with checks and resends on a clock that
// moves fast; every agent's events must still tell one consistent story: down and up take
// turns, removed only ends a down state, disk_ok only ends a disk_high (a live agent's
// deletion ends its states silently, so two disk_high may follow each other).
TEST(EngineConcurrency, EachAgentsEventsArriveInAConsistentOrder) {
  vantrel::testing::LogCapture logs;
  auto nanos = std::make_shared<std::atomic<std::int64_t>>(1797760800LL * 1'000'000'000);
  const timeutil::Clock clock = [nanos] { return timeutil::Time::FromUnix(nanos->fetch_add(7'000'000), 0); };
  auto engine = Engine::New({.after = std::chrono::seconds(15), .diskPercent = 50, .clock = clock});
  auto registry = store::Store::New({.clock = clock, .maxAgents = 0, .watcher = engine.get()});
  Outlet outlet;
  engine->Start({&outlet}, {}, std::nullopt);

  constexpr int ids = 6;
  constexpr int ops = 3000;
  std::atomic<bool> done = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < ops; ++i) {
        const std::string id = "agent-" + std::to_string((i * 7 + t) % ids);
        stats::Stats s;
        s.Hostname = "h";
        s.DiskTotal = 100;
        s.DiskUsage = (i / 50) % 2 == 0 ? 20 : 80;
        if (i % 97 == t) {
          registry->DeleteAgent(id);
        } else if (i % 13 == 0) {
          (void)registry->UpdateHostname(id, "renamed");
        } else if (i % 3 != 0 || t == 0) {
          EXPECT_TRUE(registry->UpdateAgent(id, s).has_value());
        }
        if (i % 200 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  threads.emplace_back([&] {
    while (!done) {
      engine->Check();
      FiringCursor cursor;
      std::vector<Event> out;
      while (!engine->CollectFiring(cursor, 3, out)) out.clear();
    }
  });
  for (int t = 0; t < 3; ++t) threads[t].join();
  done = true;
  threads.back().join();

  std::size_t events = 0;
  for (const auto& [id, kinds] : outlet.byAgent) {
    bool down = false;
    bool high = false;
    for (const Kind k : kinds) {
      ++events;
      switch (k) {
        case Kind::Down:
          EXPECT_FALSE(down) << id;
          down = true;
          break;
        case Kind::Up:
          EXPECT_TRUE(down) << id;
          down = false;
          break;
        case Kind::Removed:
          EXPECT_TRUE(down) << id;
          down = false;
          high = false;
          break;
        case Kind::DiskHigh:
          high = true;
          break;
        case Kind::DiskOk:
          EXPECT_TRUE(high) << id;
          high = false;
          break;
        case Kind::MemoryHigh:
        case Kind::MemoryOk:
          ADD_FAILURE() << "memory alerts are off";
          break;
      }
    }
  }
  EXPECT_GT(events, 100u);
}

}  // namespace
}  // namespace vantrel::alert
