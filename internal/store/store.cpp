#include "internal/store/store.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/log/flood.hpp"
#include "platform/log/log.hpp"
#include "platform/sync/mutex.hpp"
#include "platform/text/text.hpp"

namespace vantrel::store {

namespace {

// The records sit in one dense array and a hash set of slot numbers finds each ID's slot: a
// full read walks the array in order (a list of pointers the processor can fetch ahead)
// instead of chasing the set's nodes, which keeps the shared lock short while reports wait for
// it. The set hashes and compares a slot by its record's own ID, so the ID is held once, and
// looks slots up by a plain view, allocating nothing. Its hash is not noexcept, so the set
// keeps each slot's hash beside it rather than following the record again on every rehash.
struct SlotHash {
  using is_transparent = void;
  const std::vector<AgentRef>* records;
  std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  std::size_t operator()(std::size_t slot) const { return (*this)((*records)[slot]->ID); }
};
struct SlotEqual {
  using is_transparent = void;
  const std::vector<AgentRef>* records;
  std::string_view key(std::string_view id) const { return id; }
  std::string_view key(std::size_t slot) const { return (*records)[slot]->ID; }
  bool operator()(const auto& a, const auto& b) const { return key(a) == key(b); }
};

using SlotSet = std::unordered_set<std::size_t, SlotHash, SlotEqual>;

// IDHash lets a map keyed by ID be searched with a plain view.
struct IDHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
};

// Records this many slots ahead are asked for while a full read copies references.
constexpr std::size_t prefetchAhead = 8;

// RegistryMutex is a shared mutex that lets a waiting writer in before new readers. The C
// library's default (std::shared_mutex) prefers readers, so pages that read the registry back
// to back could hold a report off indefinitely, and with it every connection of its thread.
class CAPABILITY("mutex") RegistryMutex {
 public:
  RegistryMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&rw_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  RegistryMutex(const RegistryMutex&) = delete;
  RegistryMutex& operator=(const RegistryMutex&) = delete;
  ~RegistryMutex() { pthread_rwlock_destroy(&rw_); }

  void lock() ACQUIRE() { pthread_rwlock_wrlock(&rw_); }
  void unlock() RELEASE() { pthread_rwlock_unlock(&rw_); }
  void lock_shared() ACQUIRE_SHARED() { pthread_rwlock_rdlock(&rw_); }
  void unlock_shared() RELEASE_SHARED() { pthread_rwlock_unlock(&rw_); }

 private:
  pthread_rwlock_t rw_;
};

// The registry is split into shards by a hash of the ID, each with its own lock, records and
// slot set. A change locks one shard; a full read locks the shards one after the other, so a
// report waits at most for one shard's share of a page's read rather than for the whole of it
// (at 10,000 agents and four pages at once a single lock kept reports waiting for milliseconds
// while the copies' reference counts passed between the readers' cores).
constexpr int shardBits = 6;
constexpr std::size_t shardCount = std::size_t{1} << shardBits;

std::size_t shardOf(std::string_view id) {
  // The top bits: the slot sets within a shard bucket by the whole hash.
  return std::hash<std::string_view>{}(id) >> (8 * sizeof(std::size_t) - shardBits);
}

struct alignas(64) Shard {
  Shard() : slots(0, SlotHash{&records}, SlotEqual{&records}) {}

  // mu guards records, slots and deleted; the records themselves are immutable and need no
  // lock.
  mutable RegistryMutex mu;
  std::vector<AgentRef> records GUARDED_BY(mu);  // dense, in no fixed order
  SlotSet slots GUARDED_BY(mu);                  // the slot of every record, found by its ID
  // The recent deletions of IDs without a record here, with their number in DeletionOrder.
  struct Deleted {
    timeutil::Time at;
    std::uint64_t seq;
  };
  std::unordered_map<std::string, Deleted, IDHash, std::equal_to<>> deleted GUARDED_BY(mu);
  // changes counts the changes of records, each made under the exclusive lock; readers sum the
  // shards' counts without it. One count per shard, beside its lock, so that reports on
  // different shards never write one shared cache line.
  std::atomic<std::uint64_t> changes{0};

  // changed counts one change; the caller holds mu exclusively.
  void changed() REQUIRES(mu) {
    changes.store(changes.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  // find returns the record slot of id, or null.
  AgentRef* find(std::string_view id) REQUIRES(mu) {
    const auto it = slots.find(id);
    return it == slots.end() ? nullptr : &records[*it];
  }
  // insert adds a record for an ID not yet held.
  void insert(AgentRef record) REQUIRES(mu) {
    records.push_back(std::move(record));
    slots.insert(records.size() - 1);
  }
  // erase removes id's record and returns it (null for an unknown id), moving the last record
  // into its slot. Every slot in the set names a live record whenever the set hashes or
  // compares.
  AgentRef erase(std::string_view id) REQUIRES(mu) {
    const auto it = slots.find(id);
    if (it == slots.end()) return nullptr;
    const std::size_t slot = *it;
    const std::size_t last = records.size() - 1;
    slots.erase(it);
    AgentRef removed = std::move(records[slot]);
    if (slot != last) {
      slots.erase(slots.find(records[last]->ID));
      records[slot] = std::move(records[last]);
      slots.insert(slot);
    }
    records.pop_back();
    return removed;
  }
};

// DeletionOrder is the order of the registry's recent deletions, for dropping the oldest: each
// shard holds the deletions of its own IDs (a report finds its ID's there under the lock it
// holds anyway), and this queue, under a mutex of its own, says which of them go when. The
// mutex is a leaf: taken inside a shard's lock or alone, never around another lock; what it
// hands back to drop is dropped from the shards after it is released.
class DeletionOrder {
 public:
  struct Entry {
    std::string id;
    std::size_t shard;
    std::uint64_t seq;
  };

  // add queues a deletion of id, now by clock, and returns it as its shard keeps it; drop gets
  // the entries that are then over the count or the age.
  Shard::Deleted add(std::string_view id, std::size_t shard, const timeutil::Clock& clock,
                     std::vector<Entry>& drop) {
    sync::MutexLock lock(mu_);
    // Read under the mutex, so that the queue is in the order of its times.
    const timeutil::Time now = clock();
    const std::uint64_t seq = next_++;
    queue_.push_back({Entry{std::string(id), shard, seq}, now});
    while (queue_.size() > MaxDeletions) {
      pop(drop);
    }
    expire(now, drop);
    return {now, seq};
  }
  // expired hands back the entries older than DeletionMemory at now.
  std::vector<Entry> expired(const timeutil::Time& now) {
    std::vector<Entry> drop;
    sync::MutexLock lock(mu_);
    expire(now, drop);
    return drop;
  }

 private:
  struct Queued {
    Entry entry;
    timeutil::Time at;
  };
  void pop(std::vector<Entry>& drop) REQUIRES(mu_) {
    drop.push_back(std::move(queue_.front().entry));
    queue_.pop_front();
  }
  void expire(const timeutil::Time& now, std::vector<Entry>& drop) REQUIRES(mu_) {
    while (!queue_.empty() && now.Sub(queue_.front().at) >= DeletionMemory) {
      pop(drop);
    }
  }

  sync::Mutex mu_;
  std::deque<Queued> queue_ GUARDED_BY(mu_);  // oldest first
  std::uint64_t next_ GUARDED_BY(mu_) = 0;
};

}  // namespace

Error ErrAgentNotFound() { return Error("agent not found", Error::Kind::NotFound); }

Error ErrAgentLimit() { return Error("agent limit reached"); }

struct Store::Impl {
  explicit Impl(Options o) : clock(std::move(o.clock)), maxAgents(o.maxAgents), watcher(o.watcher) {}

  Shard& shard(std::string_view id) { return shards[shardOf(id)]; }

  // forget drops the deletions that DeletionOrder handed back, each under its shard's lock,
  // unless the ID has been deleted again since.
  void forget(const std::vector<DeletionOrder::Entry>& drop) {
    for (const DeletionOrder::Entry& e : drop) {
      Shard& s = shards[e.shard];
      sync::MutexLock lock(s.mu);
      if (const auto it = s.deleted.find(e.id); it != s.deleted.end() && it->second.seq == e.seq) {
        s.deleted.erase(it);
      }
    }
  }

  // visit calls f(record) for every record, one shard's lock at a time, and returns how many
  // records it saw. copies: f copies most references, so the records are fetched for writing.
  template <bool copies, typename F>
  std::size_t visit(F&& f) const {
    std::size_t seen = 0;
    for (const Shard& s : shards) {
      sync::ReaderLock lock(s.mu);
      const std::vector<AgentRef>& records = s.records;
      for (std::size_t i = 0; i < records.size(); ++i) {
        if (i + prefetchAhead < records.size())
          __builtin_prefetch(records[i + prefetchAhead].get(), copies ? 1 : 0);
        f(records[i]);
      }
      seen += records.size();
    }
    return seen;
  }

  const timeutil::Clock clock;
  const std::size_t maxAgents;
  Watcher* const watcher;

  std::array<Shard, shardCount> shards;
  // count is the number of records; a new ID reserves its place in it before it is stored, so
  // the bound holds across shards.
  std::atomic<std::size_t> count{0};
  // limitLogged is set by the first refusal at the bound and cleared once the registry is below
  // it again, so each episode logs one WARN line.
  std::atomic<bool> limitLogged{false};
  DeletionOrder deletionOrder;

  // reserve takes a place for a new record, false at the bound.
  bool reserve() {
    const std::size_t before = count.fetch_add(1, std::memory_order_relaxed);
    if (maxAgents == 0 || before < maxAgents) return true;
    count.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
};

Store::Store(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Store::~Store() = default;

std::unique_ptr<Store> Store::New(timeutil::Clock clock) { return New(Options{.clock = std::move(clock)}); }

std::unique_ptr<Store> Store::New(Options options) {
  return std::unique_ptr<Store>(new Store(std::move(options)));
}

Status Store::UpdateAgent(std::string_view id, const stats::Stats& stat) {
  // The record is built before the lock and the one it replaces freed after it, so that the
  // writers' critical section holds no allocation beyond a new ID's map entry.
  auto record = std::make_shared<AgentStats>(AgentStats{
      .ID = std::string(id),
      .Hostname = stat.Hostname,
      .CPUUsage = stat.CPUUsage,
      .RAMUsage = stat.RAMUsage,
      .RAMTotal = stat.RAMTotal,
      .DiskUsage = stat.DiskUsage,
      .DiskTotal = stat.DiskTotal,
      .LastSeen = {},
  });
  // Formatted ahead too; only its write happens under the lock.
  const log::Prepared updated =
      log::Prepare(log::Level::Debug, "Agent stats updated",
                   {{"agentID", id}, {"hostname", stat.Hostname}, {"cpu", stat.CPUUsage}});
  AgentRef replaced;
  const std::size_t at = shardOf(id);
  Shard& shard = impl_->shards[at];
  sync::MutexLock lock(shard.mu);
  // Read under the lock, so that the last report stored also carries the latest time.
  record->LastSeen = impl_->clock();
  const AgentRef* stored = nullptr;
  if (AgentRef* slot = shard.find(id)) {
    replaced = std::exchange(*slot, std::move(record));
    stored = slot;
  } else if (!impl_->reserve()) {
    if (!impl_->limitLogged.exchange(true)) {
      const log::OutsideRequest episode;  // one line an episode, also when a request starts it
      log::Warn("Agent limit reached", {{"maxAgents", impl_->maxAgents}, {"agentID", text::LogCut(id)}});
    }
    return Fail(ErrAgentLimit());
  } else {
    shard.insert(std::move(record));
    stored = &shard.records.back();
  }
  shard.changed();
  // The agent is back: its deletion no longer tells anything.
  if (!shard.deleted.empty()) {
    if (const auto it = shard.deleted.find(id); it != shard.deleted.end()) shard.deleted.erase(it);
  }
  updated.Write();
  if (impl_->watcher != nullptr) impl_->watcher->Stored(*stored);
  return {};
}

AgentRef Store::GetAgent(std::string_view id) const {
  const Shard& shard = impl_->shard(id);
  sync::ReaderLock lock(shard.mu);
  const auto it = shard.slots.find(id);
  if (it == shard.slots.end()) {
    log::Debug("Agent not found", {{"agentID", id}});
    return nullptr;
  }
  const AgentRef& record = shard.records[*it];
  log::Debug("Agent retrieved", {{"agentID", id}, {"hostname", record->Hostname}});
  return record;
}

std::vector<AgentRef> Store::GetAllAgents() const {
  std::vector<AgentRef> all;
  // Room for the records a few reports may add while the shards are read.
  all.reserve(impl_->count.load(std::memory_order_relaxed) + 64);
  impl_->visit<true>([&all](const AgentRef& record) { all.push_back(record); });
  log::Debug("All agents retrieved", {{"count", all.size()}});
  return all;
}

// The page handlers read the whole registry several times per request; the reads that need
// only a count or a few records copy no references, so they hold the locks for less time and
// leave the records' reference counts alone (four threads rendering at once would otherwise
// pass each count's cache line between them).
std::size_t Store::CountAllAgents() const {
  const std::size_t count = impl_->count.load();
  log::Debug("All agents retrieved", {{"count", count}});
  return count;
}

std::size_t Store::Size() const { return impl_->count.load(std::memory_order_relaxed); }

std::vector<AgentRef> Store::GetAllAgentsWhere(const std::function<bool(const AgentStats&)>& keep) const {
  std::vector<AgentRef> kept;
  const std::size_t seen = impl_->visit<false>([&](const AgentRef& record) {
    if (keep(*record)) kept.push_back(record);
  });
  log::Debug("All agents retrieved", {{"count", seen}});
  return kept;
}

void Store::DeleteAgent(std::string_view id) {
  AgentRef removed;  // freed after the lock is released
  std::vector<DeletionOrder::Entry> drop;
  const std::size_t at = shardOf(id);
  Shard& shard = impl_->shards[at];
  {
    sync::MutexLock lock(shard.mu);
    removed = shard.erase(id);
    if (removed) {
      shard.changed();
      if (impl_->count.fetch_sub(1) - 1 < impl_->maxAgents) {
        impl_->limitLogged = false;
      }
      // Under the shard's lock, as a report is: the deletion and the reports of one ID keep
      // their order.
      shard.deleted.insert_or_assign(std::string(id), impl_->deletionOrder.add(id, at, impl_->clock, drop));
    }
    log::Debug("Agent deleted", {{"agentID", id}});
    if (removed && impl_->watcher != nullptr) impl_->watcher->Deleted(*removed);
  }
  impl_->forget(drop);
}

std::vector<Deletion> Store::GetRecentDeletions() const {
  const timeutil::Time now = impl_->clock();
  impl_->forget(impl_->deletionOrder.expired(now));
  std::vector<std::pair<std::uint64_t, Deletion>> found;
  for (const Shard& s : impl_->shards) {
    sync::ReaderLock lock(s.mu);
    for (const auto& [id, d] : s.deleted) {
      if (now.Sub(d.at) < DeletionMemory) found.push_back({d.seq, Deletion{id, d.at}});
    }
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Deletion> out;
  out.reserve(found.size());
  for (auto& [seq, d] : found) out.push_back(std::move(d));
  return out;
}

Status Store::UpdateHostname(std::string_view id, std::string_view hostname) {
  Shard& shard = impl_->shard(id);
  sync::MutexLock lock(shard.mu);
  AgentRef* slot = shard.find(id);
  if (slot == nullptr) {
    log::Debug("Agent not found for hostname update", {{"agentID", id}});
    return Fail(ErrAgentNotFound());
  }
  // A reader may hold the current record: install a changed copy instead of editing it.
  AgentStats renamed = **slot;
  renamed.Hostname = std::string(hostname);
  *slot = std::make_shared<const AgentStats>(std::move(renamed));
  shard.changed();
  log::Debug("Agent hostname updated", {{"agentID", id}, {"hostname", hostname}});
  if (impl_->watcher != nullptr) impl_->watcher->Renamed(*slot);
  return {};
}

std::size_t Store::Restore(std::span<const AgentRef> records) {
  std::size_t stored = 0;
  for (const AgentRef& record : records) {
    Shard& shard = impl_->shard(record->ID);
    sync::MutexLock lock(shard.mu);
    if (shard.find(record->ID) != nullptr) continue;
    if (!impl_->reserve()) break;
    shard.insert(record);
    shard.changed();
    ++stored;
  }
  return stored;
}

std::uint64_t Store::Generation() const {
  std::uint64_t sum = 0;
  for (const Shard& s : impl_->shards) sum += s.changes.load(std::memory_order_relaxed);
  return sum;
}

}  // namespace vantrel::store
