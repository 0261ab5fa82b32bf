#include "internal/alert/alert.hpp"

#include <pthread.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <unordered_set>
#include <utility>

#include "platform/log/log.hpp"

namespace vantrel::alert {
namespace {

constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();

// Entry is the engine's record of one agent. A live agent is in its shard's watch list, in the
// order of its deadline; a down one is not.
struct Entry {
  store::AgentRef record;     // the agent's record as the registry holds it
  std::int64_t deadline = 0;  // on the engine's time line, while watched
  std::uint32_t prev = none;
  std::uint32_t next = none;
  // When each state began, in whole Unix seconds: all that a resend or an ending needs of it,
  // kept small since every agent has them.
  std::uint32_t downSince = 0;
  std::uint32_t diskSince = 0;
  std::uint32_t memorySince = 0;
  bool down = false;
  bool diskHigh = false;
  bool memoryHigh = false;

  std::size_t firing() const { return std::size_t{down} + diskHigh + memoryHigh; }
};

// The entries sit in one dense array per shard and a set of slot numbers finds each ID's slot,
// hashed and compared by the entry's record's own ID, as the registry does: the ID is not held
// a second time.
struct SlotHash {
  using is_transparent = void;
  const std::vector<Entry>* entries;
  std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  std::size_t operator()(std::uint32_t slot) const { return (*this)((*entries)[slot].record->ID); }
};
struct SlotEqual {
  using is_transparent = void;
  const std::vector<Entry>* entries;
  std::string_view key(std::string_view id) const { return id; }
  std::string_view key(std::uint32_t slot) const { return (*entries)[slot].record->ID; }
  bool operator()(const auto& a, const auto& b) const { return key(a) == key(b); }
};

constexpr int shardBits = 6;
constexpr std::size_t shardCount = std::size_t{1} << shardBits;

// A pass over the firing alerts holds a shard's mutex for at most this many entries at a time.
constexpr std::size_t scanStep = 4096;
// The down check lets go of a shard's mutex after this many agents went down, so that reports
// of the shard get through while a large part of the fleet goes down at once.
constexpr std::size_t downStep = 256;

std::uint32_t unixSeconds(const timeutil::Time& t) {
  const std::int64_t s = t.UnixNanos() / 1'000'000'000;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(s, 0, none));
}

timeutil::Time fromSeconds(std::uint32_t seconds, const timeutil::Time& zoneOf) {
  return timeutil::Time::FromUnix(std::int64_t{seconds} * 1'000'000'000, zoneOf.OffsetSeconds());
}

// Wide holds used × 100 and threshold × total exactly for any two 64-bit figures.
__extension__ using Wide = unsigned __int128;

// percent is used ÷ total in percent; 0 for a total of 0, which no usage event is raised for.
double percent(std::uint64_t used, std::uint64_t total) {
  return total == 0 ? 0 : static_cast<double>(used) * 100 / static_cast<double>(total);
}

std::string_view message(Kind kind) {
  switch (kind) {
    case Kind::Down:
      return "Agent down";
    case Kind::Up:
      return "Agent up";
    case Kind::Removed:
      return "Agent removed while down";
    case Kind::DiskHigh:
      return "Agent disk high";
    case Kind::DiskOk:
      return "Agent disk ok";
    case Kind::MemoryHigh:
      return "Agent memory high";
    case Kind::MemoryOk:
      return "Agent memory ok";
  }
  return "Agent alert";
}

bool hasValue(Kind kind) {
  return kind == Kind::DiskHigh || kind == Kind::DiskOk || kind == Kind::MemoryHigh || kind == Kind::MemoryOk;
}

}  // namespace

struct alignas(64) Engine::Shard {
  Shard() : slots(0, SlotHash{&entries}, SlotEqual{&entries}) {}

  // mu guards everything below.
  std::mutex mu;
  std::vector<Entry> entries;
  std::unordered_set<std::uint32_t, SlotHash, SlotEqual> slots;
  std::uint32_t head = none;  // the watch list: earliest deadline first
  std::uint32_t tail = none;

  std::uint32_t find(std::string_view id) const {
    const auto it = slots.find(id);
    return it == slots.end() ? none : *it;
  }
  std::uint32_t add(store::AgentRef record) {
    entries.push_back(Entry{.record = std::move(record)});
    const auto slot = static_cast<std::uint32_t>(entries.size() - 1);
    slots.insert(slot);
    return slot;
  }
  // link puts a slot at the end of the watch list; a deadline earlier than the last one's is
  // raised to it (by microseconds: reports of other shards of the registry come in between),
  // so the list stays in order.
  void link(std::uint32_t slot, std::int64_t deadline) {
    Entry& e = entries[slot];
    e.deadline = tail == none ? deadline : std::max(deadline, entries[tail].deadline);
    e.prev = tail;
    e.next = none;
    (tail == none ? head : entries[tail].next) = slot;
    tail = slot;
  }
  void unlink(std::uint32_t slot) {
    Entry& e = entries[slot];
    (e.prev == none ? head : entries[e.prev].next) = e.next;
    (e.next == none ? tail : entries[e.next].prev) = e.prev;
    e.prev = e.next = none;
  }
  // remove drops a slot's entry and moves the last one into its place.
  void remove(std::uint32_t slot) {
    if (!entries[slot].down) unlink(slot);
    const auto last = static_cast<std::uint32_t>(entries.size() - 1);
    slots.erase(slots.find(entries[slot].record->ID));
    if (slot != last) {
      slots.erase(slots.find(entries[last].record->ID));
      entries[slot] = std::move(entries[last]);
      Entry& moved = entries[slot];
      if (!moved.down) {
        (moved.prev == none ? head : entries[moved.prev].next) = slot;
        (moved.next == none ? tail : entries[moved.next].prev) = slot;
      }
      slots.insert(slot);
    }
    entries.pop_back();
  }
};

namespace {

std::size_t shardOf(std::string_view id) {
  return std::hash<std::string_view>{}(id) >> (8 * sizeof(std::size_t) - shardBits);
}

}  // namespace

std::unique_ptr<Engine> Engine::New(Options options) {
  return std::unique_ptr<Engine>(new Engine(std::move(options)));
}

Engine::Engine(Options options)
    : options_(std::move(options)), origin_(options_.clock()), shards_(new Shard[shardCount]) {}

Engine::~Engine() { Stop(); }

void Engine::Stop() {
  if (checker_.joinable()) {
    checker_.request_stop();
    checker_.join();
  }
}

void Engine::Start(std::vector<Outlet*> outlets, std::span<const store::AgentRef> loaded,
                   std::optional<timeutil::Time> writtenAt) {
  outlets_ = std::move(outlets);
  const timeutil::Time now = options_.clock();
  const std::int64_t start = now.Sub(origin_).count();
  const std::int64_t after = options_.after.count();
  // Deadlines are linked in order, shard by shard, once every loaded agent has its own.
  std::vector<std::vector<std::pair<std::int64_t, std::uint32_t>>> watched(shardCount);
  for (const store::AgentRef& record : loaded) {
    const std::size_t at = shardOf(record->ID);
    Shard& s = shards_[at];
    std::lock_guard lock(s.mu);
    if (s.find(record->ID) != none) continue;
    const std::uint32_t slot = s.add(record);
    Entry& e = s.entries[slot];
    const timeutil::Time downAt = record->LastSeen.Add(options_.after);
    if (writtenAt && downAt.Before(*writtenAt)) {
      e.down = true;
      e.downSince = unixSeconds(downAt);
    } else {
      watched[at].emplace_back(std::max(record->LastSeen.Sub(origin_).count(), start) + after, slot);
    }
    const auto high = [&](std::uint64_t used, std::uint64_t total, std::uint64_t threshold) {
      return threshold != 0 && total != 0 && Wide{used} * 100 >= Wide{threshold} * total;
    };
    if (high(record->DiskUsage, record->DiskTotal, options_.diskPercent)) {
      e.diskHigh = true;
      e.diskSince = unixSeconds(record->LastSeen);
    }
    if (high(record->RAMUsage, record->RAMTotal, options_.memoryPercent)) {
      e.memoryHigh = true;
      e.memorySince = unixSeconds(record->LastSeen);
    }
    firing_.fetch_add(e.firing(), std::memory_order_relaxed);
  }
  for (std::size_t at = 0; at < shardCount; ++at) {
    std::sort(watched[at].begin(), watched[at].end());
    Shard& s = shards_[at];
    std::lock_guard lock(s.mu);
    for (const auto& [deadline, slot] : watched[at]) s.link(slot, deadline);
  }
  started_.store(true, std::memory_order_release);
  checker_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

void Engine::run(std::stop_token stop) {
  (void)::pthread_setname_np(::pthread_self(), "alert-check");
  auto next = std::chrono::steady_clock::now() + CheckEvery;
  std::unique_lock lock(wakeMu_);
  while (!wake_.wait_until(lock, stop, next, [] { return false; }) && !stop.stop_requested()) {
    lock.unlock();
    Check();
    lock.lock();
    next += CheckEvery;
    // A check that took longer than its period (a machine short of CPU) is not made up for.
    next = std::max(next, std::chrono::steady_clock::now());
  }
}

void Engine::raise(Event event) {
  raised_[static_cast<std::size_t>(event.kind)].fetch_add(1, std::memory_order_relaxed);
  const store::AgentStats& a = *event.agent;
  if (hasValue(event.kind)) {
    log::Info(
        message(event.kind),
        {{"agentID", a.ID}, {"hostname", a.Hostname}, {"lastSeen", a.LastSeen}, {"value", event.value}});
  } else {
    log::Info(message(event.kind), {{"agentID", a.ID}, {"hostname", a.Hostname}, {"lastSeen", a.LastSeen}});
  }
  for (Outlet* outlet : outlets_) outlet->Push(event);
}

void Engine::Stored(const store::AgentRef& record) {
  if (!started_.load(std::memory_order_acquire)) return;
  // The registry's time for the report is the time of its events.
  const timeutil::Time& now = record->LastSeen;
  Shard& s = shards_[shardOf(record->ID)];
  std::lock_guard lock(s.mu);
  std::uint32_t slot = s.find(record->ID);
  if (slot == none) {
    slot = s.add(record);
  } else {
    Entry& e = s.entries[slot];
    const store::AgentRef previous = std::exchange(e.record, record);
    if (e.down) {
      e.down = false;
      firing_.fetch_sub(1, std::memory_order_relaxed);
      raise({.kind = Kind::Up,
             .agent = record,
             .at = now,
             .since = fromSeconds(e.downSince, now),
             .silence = now.Sub(previous->LastSeen)});
    } else {
      s.unlink(slot);
    }
  }
  s.link(slot, now.Sub(origin_).count() + options_.after.count());

  Entry& e = s.entries[slot];
  const auto usage = [&](std::uint64_t used, std::uint64_t total, std::uint64_t threshold, bool& high,
                         std::uint32_t& since, Kind raised, Kind ended) {
    if (threshold == 0 || total == 0) return;
    const Wide scaled = Wide{used} * 100;
    if (!high && scaled >= Wide{threshold} * total) {
      high = true;
      since = unixSeconds(now);
      firing_.fetch_add(1, std::memory_order_relaxed);
      raise({.kind = raised,
             .agent = record,
             .at = now,
             .since = fromSeconds(since, now),
             .value = percent(used, total)});
    } else if (high && scaled < Wide{threshold - Hysteresis} * total) {
      high = false;
      firing_.fetch_sub(1, std::memory_order_relaxed);
      raise({.kind = ended,
             .agent = record,
             .at = now,
             .since = fromSeconds(since, now),
             .value = percent(used, total)});
    }
  };
  usage(record->DiskUsage, record->DiskTotal, options_.diskPercent, e.diskHigh, e.diskSince, Kind::DiskHigh,
        Kind::DiskOk);
  usage(record->RAMUsage, record->RAMTotal, options_.memoryPercent, e.memoryHigh, e.memorySince,
        Kind::MemoryHigh, Kind::MemoryOk);
}

void Engine::Renamed(const store::AgentRef& record) {
  if (!started_.load(std::memory_order_acquire)) return;
  Shard& s = shards_[shardOf(record->ID)];
  std::lock_guard lock(s.mu);
  if (const std::uint32_t slot = s.find(record->ID); slot != none) s.entries[slot].record = record;
}

void Engine::Deleted(const store::AgentStats& record) {
  if (!started_.load(std::memory_order_acquire)) return;
  Shard& s = shards_[shardOf(record.ID)];
  std::lock_guard lock(s.mu);
  const std::uint32_t slot = s.find(record.ID);
  if (slot == none) return;
  const Entry& e = s.entries[slot];
  if (e.down) {
    const timeutil::Time now = options_.clock();
    raise({.kind = Kind::Removed, .agent = e.record, .at = now, .since = fromSeconds(e.downSince, now)});
  }
  firing_.fetch_sub(e.firing(), std::memory_order_relaxed);
  s.remove(slot);
}

void Engine::Check() {
  const timeutil::Time now = options_.clock();
  const std::int64_t t = now.Sub(origin_).count();
  for (Outlet* outlet : outlets_) outlet->Hold();
  for (std::size_t at = 0; at < shardCount; ++at) {
    Shard& s = shards_[at];
    bool more = true;
    while (more) {
      std::lock_guard lock(s.mu);
      std::size_t n = 0;
      while (s.head != none && s.entries[s.head].deadline <= t && n++ < downStep) {
        const std::uint32_t slot = s.head;
        s.unlink(slot);
        Entry& e = s.entries[slot];
        e.down = true;
        e.downSince = unixSeconds(now);
        firing_.fetch_add(1, std::memory_order_relaxed);
        raise({.kind = Kind::Down,
               .agent = e.record,
               .at = now,
               .since = fromSeconds(e.downSince, now),
               .silence = options_.after});
      }
      more = s.head != none && s.entries[s.head].deadline <= t;
    }
  }
  for (Outlet* outlet : outlets_) outlet->Release();
}

bool Engine::CollectFiring(FiringCursor& cursor, std::size_t max, std::vector<Event>& out) const {
  const timeutil::Time now = options_.clock();
  for (; cursor.shard < shardCount; ++cursor.shard, cursor.slot = 0) {
    Shard& s = shards_[cursor.shard];
    for (bool more = true; more;) {
      std::lock_guard lock(s.mu);
      const std::size_t end = std::min(s.entries.size(), cursor.slot + scanStep);
      for (; cursor.slot < end; ++cursor.slot) {
        const Entry& e = s.entries[cursor.slot];
        const std::size_t n = e.firing();
        if (n == 0) continue;
        if (out.size() + n > max) return false;
        const store::AgentStats& a = *e.record;
        if (e.down) {
          out.push_back({.kind = Kind::Down,
                         .agent = e.record,
                         .at = now,
                         .since = fromSeconds(e.downSince, now),
                         .silence = options_.after});
        }
        if (e.diskHigh) {
          out.push_back({.kind = Kind::DiskHigh,
                         .agent = e.record,
                         .at = now,
                         .since = fromSeconds(e.diskSince, now),
                         .value = percent(a.DiskUsage, a.DiskTotal)});
        }
        if (e.memoryHigh) {
          out.push_back({.kind = Kind::MemoryHigh,
                         .agent = e.record,
                         .at = now,
                         .since = fromSeconds(e.memorySince, now),
                         .value = percent(a.RAMUsage, a.RAMTotal)});
        }
      }
      more = cursor.slot < s.entries.size();
    }
  }
  return true;
}

std::array<std::uint64_t, KindCount> Engine::Raised() const {
  std::array<std::uint64_t, KindCount> counts{};
  for (std::size_t i = 0; i < KindCount; ++i) counts[i] = raised_[i].load(std::memory_order_relaxed);
  return counts;
}

}  // namespace vantrel::alert
