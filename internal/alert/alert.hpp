#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/store/store.hpp"
#include "platform/timeutil/time.hpp"

// The alert rules: which agents are down, which fill their disk or memory, and the events that
// tell when that changes. The engine watches the registry (as its Watcher) and keeps its own
// small record per agent; the events go to outlets (internal/notify), which deliver them.
namespace vantrel::alert {

enum class Kind { Down, Up, Removed, DiskHigh, DiskOk, MemoryHigh, MemoryOk };
inline constexpr std::size_t KindCount = 7;

// KindName is the event's name in documents, log keys and metrics: "down", "up", "removed",
// "disk_high", "disk_ok", "memory_high", "memory_ok".
std::string_view KindName(Kind kind);

// Event is one change of an agent's alert state, or, in a resend, one alert that is firing.
struct Event {
  Kind kind = Kind::Down;
  store::AgentRef agent;  // the record as it stood at the event: ID, host name, LastSeen
  timeutil::Time at;      // when it happened
  // When the state began that the event raises or ends: at itself for down and the *_high
  // events; for up, removed and the *_ok events, when the down or high state they end began.
  // Whole seconds.
  timeutil::Time since;
  double value = 0;  // the four usage events: used ÷ total, in percent
  // down: the -alert-after that passed without a report; up: how long the agent was silent.
  timeutil::Duration silence{};
};

// Text is the event's line for people, host name first, then the ID:
//   web-1 (id web-1) is down: no report for 1m0s
//   web-1 (id web-1) is up again after 3m12s
//   web-1 (id web-1) was removed while down
//   web-1 (id web-1) disk at 93.0 %          web-1 (id web-1) disk back to 71.0 %
//   web-1 (id web-1) memory at 93.0 %        web-1 (id web-1) memory back to 71.0 %
std::string Text(const Event& event);

// Outlet receives the engine's events: a target that delivers them.
class Outlet {
 public:
  virtual ~Outlet() = default;
  // Push takes one event. It is called under the engine's lock of the agent, so the events of
  // one agent arrive in the order they happened: it must be quick and must not call the engine.
  virtual void Push(const Event& event) = 0;
  // Hold and Release bracket one pass of the down check, so that the events of agents that go
  // down together leave together.
  virtual void Hold() = 0;
  virtual void Release() = 0;
};

// The shortest -alert-after: a report interval's worth of silence is no outage.
inline constexpr timeutil::Duration MinAfter = std::chrono::seconds(15);
// A usage alert ends once the figure falls this many points below its threshold, so that a
// value sitting on the line does not raise and end it with every report.
inline constexpr std::uint64_t Hysteresis = 5;
// How often the engine looks for agents past their deadline.
inline constexpr timeutil::Duration CheckEvery = std::chrono::seconds(1);

// FiringCursor is how far a pass over the firing alerts has come (CollectFiring).
struct FiringCursor {
  std::size_t shard = 0;
  std::size_t slot = 0;
};

// Engine decides the events. Safe for concurrent use.
//
// An agent counts once it has reported since Start (or was loaded at Start). It is down once
// it has had no report for `after`, checked once a second by a thread of the engine's own, and
// up again with its next report. A down agent that is deleted raises removed. A report whose
// used ÷ total (total above zero) is at or above a threshold raises the *_high event, and a
// later one below the threshold less Hysteresis the *_ok event.
//
// The engine keeps one entry per agent (about 90 bytes with its index), in 64 shards by ID,
// each under a mutex that is taken inside the registry's shard lock (the Watcher calls) or
// alone (the check, CollectFiring), and never around a lock but the outlets' and the log's.
// An agent's events are made, logged (INFO) and pushed to the outlets under its shard's mutex.
class Engine final : public store::Watcher {
 public:
  struct Options {
    timeutil::Duration after = std::chrono::minutes(1);
    std::uint64_t diskPercent = 0;    // 0: no disk alerts
    std::uint64_t memoryPercent = 0;  // 0: no memory alerts
    timeutil::Clock clock = timeutil::Time::Now;
  };

  static std::unique_ptr<Engine> New(Options options);
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Start hands every later event to outlets (which must outlive the engine), takes the
  // agents that the registry held at start and starts the check. loaded are records from
  // saved state, with the LastSeen that was stored; such an agent is down once it has had no
  // report for `after` counted from the later of its LastSeen and now, so a restart after a
  // long stop raises nothing for agents that report again in time. One whose LastSeen + after
  // lies before writtenAt (when the state was written) was down already: it counts as down
  // from now without a new down event, and raises up when it reports. Usage above a threshold
  // in a loaded record counts as high, without an event. Registry changes before Start are
  // not watched. Call once, before the server serves, and once the process's signals are
  // blocked: the check runs on a thread of the engine's own.
  void Start(std::vector<Outlet*> outlets, std::span<const store::AgentRef> loaded,
             std::optional<timeutil::Time> writtenAt);

  // Check raises down for every agent whose deadline has passed by the clock; the engine's
  // thread calls it every CheckEvery.
  void Check();
  // Stop ends the engine's thread: no check runs once it returns.
  void Stop();

  // CollectFiring appends to out the alerts firing now (down, disk_high, memory_high), as
  // events whose at is now, from cursor on, as long as an agent's alerts all fit within max
  // events in out; it moves the cursor past what it took and returns true once the pass has
  // reached the end. Deletions during a pass may make it skip or repeat an agent.
  bool CollectFiring(FiringCursor& cursor, std::size_t max, std::vector<Event>& out) const;
  // Firing is how many alerts fire now.
  std::size_t Firing() const { return firing_.load(std::memory_order_relaxed); }

  // Raised is how many events of each kind were raised, by Kind.
  std::array<std::uint64_t, KindCount> Raised() const;

  const Options& Settings() const { return options_; }

  // The registry's Watcher.
  void Stored(const store::AgentRef& record) override;
  void Renamed(const store::AgentRef& record) override;
  void Deleted(const store::AgentStats& record) override;

 private:
  explicit Engine(Options options);
  struct Shard;
  // raise counts, logs and pushes one event, under the mutex of its agent's shard.
  void raise(Event event);
  void run(std::stop_token stop);

  const Options options_;
  // The engine's time line: deadlines are nanoseconds after origin_, measured as Time::Sub
  // measures (on the steady clock where both sides have a reading).
  const timeutil::Time origin_;
  std::unique_ptr<Shard[]> shards_;
  std::vector<Outlet*> outlets_;  // set by Start, before any event
  std::atomic<bool> started_{false};
  std::atomic<std::size_t> firing_{0};
  std::array<std::atomic<std::uint64_t>, KindCount> raised_{};

  std::mutex wakeMu_;
  std::condition_variable_any wake_;
  std::jthread checker_;
};

}  // namespace vantrel::alert
