#include "internal/store/store.hpp"

#include <pthread.h>

#include <functional>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "platform/log/log.hpp"

namespace vantrel::store {

namespace {

// Entry is one agent in the table, keyed by its record's own ID so that the ID is held once.
// A report or rename swaps the record for one with the same ID, which leaves the key (and so
// the entry's hash and place) as it was; hence the mutable member of a set element.
struct Entry {
  mutable AgentRef record;
};

// Hashes and compares entries by ID and looks them up by a plain view, allocating nothing.
// The hash is not noexcept, so the table keeps each entry's hash beside it rather than
// following the record pointer again on every probe and rehash.
struct EntryHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  std::size_t operator()(const Entry& e) const { return (*this)(e.record->ID); }
};
struct EntryEqual {
  using is_transparent = void;
  static std::string_view key(std::string_view id) { return id; }
  static std::string_view key(const Entry& e) { return e.record->ID; }
  bool operator()(const auto& a, const auto& b) const { return key(a) == key(b); }
};

using AgentMap = std::unordered_set<Entry, EntryHash, EntryEqual>;

// logID is an ID as a WARN line shows it: its first 64 bytes.
std::string_view logID(std::string_view id) { return id.substr(0, 64); }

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

Error ErrAgentLimit() { return Error("agent limit reached"); }

struct Store::Impl {
  explicit Impl(Options o) : clock(std::move(o.clock)), maxAgents(o.maxAgents) {}

  const timeutil::Clock clock;
  const std::size_t maxAgents;

  // mu guards agents and limitLogged; the records themselves are immutable and need no lock.
  mutable RegistryMutex mu;
  AgentMap agents;
  // limitLogged is set by the first refusal at the bound and cleared once the registry is below
  // it again, so each episode logs one WARN line.
  bool limitLogged = false;
};

Store::Store(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Store::~Store() = default;

std::unique_ptr<Store> Store::New(timeutil::Clock clock) {
  return New(Options{.clock = std::move(clock)});
}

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
  const log::Prepared updated = log::Prepare(
      log::Level::Debug, "Agent stats updated",
      {{"agentID", id}, {"hostname", stat.Hostname}, {"cpu", stat.CPUUsage}});
  AgentRef replaced;
  std::unique_lock lock(impl_->mu);
  // Read under the lock, so that the last report stored also carries the latest time.
  record->LastSeen = impl_->clock();
  if (auto it = impl_->agents.find(id); it != impl_->agents.end()) {
    replaced = std::exchange(it->record, std::move(record));
  } else if (impl_->maxAgents != 0 && impl_->agents.size() >= impl_->maxAgents) {
    if (!std::exchange(impl_->limitLogged, true)) {
      log::Warn("Agent limit reached",
                {{"maxAgents", impl_->maxAgents}, {"agentID", logID(id)}});
    }
    return Fail(ErrAgentLimit());
  } else {
    impl_->agents.insert(Entry{std::move(record)});
  }
  updated.Write();
  return {};
}

AgentRef Store::GetAgent(std::string_view id) const {
  std::shared_lock lock(impl_->mu);
  auto it = impl_->agents.find(id);
  if (it == impl_->agents.end()) {
    log::Debug("Agent not found", {{"agentID", id}});
    return nullptr;
  }
  log::Debug("Agent retrieved", {{"agentID", id}, {"hostname", it->record->Hostname}});
  return it->record;
}

std::vector<AgentRef> Store::GetAllAgents() const {
  std::shared_lock lock(impl_->mu);
  std::vector<AgentRef> all;
  all.reserve(impl_->agents.size());
  for (const Entry& entry : impl_->agents) {
    all.push_back(entry.record);
  }
  log::Debug("All agents retrieved", {{"count", all.size()}});
  return all;
}

void Store::DeleteAgent(std::string_view id) {
  AgentRef removed;  // freed after the lock
  std::unique_lock lock(impl_->mu);
  if (auto it = impl_->agents.find(id); it != impl_->agents.end()) {
    removed = it->record;
    impl_->agents.erase(it);
    if (impl_->agents.size() < impl_->maxAgents) {
      impl_->limitLogged = false;
    }
  }
  log::Debug("Agent deleted", {{"agentID", id}});
}

Status Store::UpdateHostname(std::string_view id, std::string_view hostname) {
  std::unique_lock lock(impl_->mu);
  auto it = impl_->agents.find(id);
  if (it == impl_->agents.end()) {
    log::Debug("Agent not found for hostname update", {{"agentID", id}});
    return Fail(ErrAgentNotFound());
  }
  // A reader may hold the current record: install a changed copy instead of editing it.
  AgentStats renamed = *it->record;
  renamed.Hostname = std::string(hostname);
  it->record = std::make_shared<const AgentStats>(std::move(renamed));
  log::Debug("Agent hostname updated", {{"agentID", id}, {"hostname", hostname}});
  return {};
}

}  // namespace vantrel::store
