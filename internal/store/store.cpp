#include "internal/store/store.hpp"

#include <pthread.h>

#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/log/log.hpp"

namespace vantrel::store {

namespace {

// Hashes std::string and std::string_view alike, so lookups by view allocate nothing.
struct IDHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
};

// The records sit in one dense array and the map gives each ID its slot: a full read walks
// the array in order (a list of pointers the processor can fetch ahead) instead of chasing the
// map's nodes, which keeps the shared lock short while reports wait for it.
using SlotMap = std::unordered_map<std::string, std::size_t, IDHash, std::equal_to<>>;

// Records this many slots ahead are asked for while a full read copies references.
constexpr std::size_t prefetchAhead = 8;

// RegistryMutex is a shared mutex that lets a waiting writer in before new readers. The C
// library's default (std::shared_mutex) prefers readers, so pages that read the registry back
// to back could hold a report off indefinitely, and with it every connection of its thread.
class RegistryMutex {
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

  void lock() { pthread_rwlock_wrlock(&rw_); }
  void unlock() { pthread_rwlock_unlock(&rw_); }
  void lock_shared() { pthread_rwlock_rdlock(&rw_); }
  void unlock_shared() { pthread_rwlock_unlock(&rw_); }

 private:
  pthread_rwlock_t rw_;
};

}  // namespace

Error ErrAgentNotFound() { return Error("agent not found", Error::Kind::NotFound); }

struct Store::Impl {
  explicit Impl(timeutil::Clock c) : clock(std::move(c)) {}

  const timeutil::Clock clock;

  // mu guards slots and records; the records themselves are immutable and need no lock.
  mutable RegistryMutex mu;
  SlotMap slots;                  // ID -> index into records
  std::vector<AgentRef> records;  // dense, in no fixed order

  // find returns the record slot of id, or null.
  AgentRef* find(std::string_view id) {
    const auto it = slots.find(id);
    return it == slots.end() ? nullptr : &records[it->second];
  }
  // erase removes id's record, moving the last record into its slot.
  bool erase(std::string_view id) {
    const auto it = slots.find(id);
    if (it == slots.end()) return false;
    const std::size_t slot = it->second;
    slots.erase(it);
    if (slot + 1 != records.size()) {
      records[slot] = std::move(records.back());
      slots.find(records[slot]->ID)->second = slot;
    }
    records.pop_back();
    return true;
  }
};

Store::Store(timeutil::Clock clock) : impl_(std::make_unique<Impl>(std::move(clock))) {}

Store::~Store() = default;

std::unique_ptr<Store> Store::New(timeutil::Clock clock) {
  return std::unique_ptr<Store>(new Store(std::move(clock)));
}

void Store::UpdateAgent(std::string_view id, const stats::Stats& stat) {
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
  const log::Prepared updated = log::Prepare(
      log::Level::Debug, "Agent stats updated",
      {{"agentID", id}, {"hostname", stat.Hostname}, {"cpu", stat.CPUUsage}});
  AgentRef replaced;
  std::unique_lock lock(impl_->mu);
  // Read under the lock, so that the last report stored also carries the latest time.
  record->LastSeen = impl_->clock();
  if (AgentRef* slot = impl_->find(id)) {
    replaced = std::exchange(*slot, std::move(record));
  } else {
    impl_->slots.emplace(std::string(id), impl_->records.size());
    impl_->records.push_back(std::move(record));
  }
  updated.Write();
}

AgentRef Store::GetAgent(std::string_view id) const {
  std::shared_lock lock(impl_->mu);
  const auto it = impl_->slots.find(id);
  if (it == impl_->slots.end()) {
    log::Debug("Agent not found", {{"agentID", id}});
    return nullptr;
  }
  const AgentRef& record = impl_->records[it->second];
  log::Debug("Agent retrieved", {{"agentID", id}, {"hostname", record->Hostname}});
  return record;
}

std::vector<AgentRef> Store::GetAllAgents() const {
  std::shared_lock lock(impl_->mu);
  const std::vector<AgentRef>& records = impl_->records;
  std::vector<AgentRef> all;
  all.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Each copy writes the record's reference count: ask for that cache line early.
    if (i + prefetchAhead < records.size()) __builtin_prefetch(records[i + prefetchAhead].get(), 1);
    all.push_back(records[i]);
  }
  log::Debug("All agents retrieved", {{"count", all.size()}});
  return all;
}

// The page handlers read the whole registry several times per request; the reads that need
// only a count or a few records copy no references, so they hold the lock for less time and
// leave the records' reference counts alone (four threads rendering at once would otherwise
// pass each count's cache line between them).
std::size_t Store::CountAllAgents() const {
  std::shared_lock lock(impl_->mu);
  const std::size_t count = impl_->records.size();
  log::Debug("All agents retrieved", {{"count", count}});
  return count;
}

std::vector<AgentRef> Store::GetAllAgentsWhere(const std::function<bool(const AgentStats&)>& keep) const {
  std::shared_lock lock(impl_->mu);
  const std::vector<AgentRef>& records = impl_->records;
  std::vector<AgentRef> kept;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i + prefetchAhead < records.size()) __builtin_prefetch(records[i + prefetchAhead].get());
    if (keep(*records[i])) {
      kept.push_back(records[i]);
    }
  }
  log::Debug("All agents retrieved", {{"count", records.size()}});
  return kept;
}

void Store::DeleteAgent(std::string_view id) {
  AgentRef removed;  // freed after the lock is released
  std::unique_lock lock(impl_->mu);
  if (AgentRef* slot = impl_->find(id)) {
    removed = *slot;
    impl_->erase(id);
  }
  log::Debug("Agent deleted", {{"agentID", id}});
}

Status Store::UpdateHostname(std::string_view id, std::string_view hostname) {
  std::unique_lock lock(impl_->mu);
  AgentRef* slot = impl_->find(id);
  if (slot == nullptr) {
    log::Debug("Agent not found for hostname update", {{"agentID", id}});
    return Fail(ErrAgentNotFound());
  }
  // A reader may hold the current record: install a changed copy instead of editing it.
  AgentStats renamed = **slot;
  renamed.Hostname = std::string(hostname);
  *slot = std::make_shared<const AgentStats>(std::move(renamed));
  log::Debug("Agent hostname updated", {{"agentID", id}, {"hostname", hostname}});
  return {};
}

}  // namespace vantrel::store
