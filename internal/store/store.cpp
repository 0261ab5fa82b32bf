#include "internal/store/store.hpp"

#include <pthread.h>

#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/log/log.hpp"

namespace vantrel::store {

namespace {

// Hashes std::string and std::string_view alike, so lookups by view allocate nothing.
struct IDHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
};

using AgentMap = std::unordered_map<std::string, AgentRef, IDHash, std::equal_to<>>;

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

  // mu guards agents; the records themselves are immutable and need no lock.
  mutable RegistryMutex mu;
  AgentMap agents;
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
  if (auto it = impl_->agents.find(id); it != impl_->agents.end()) {
    replaced = std::exchange(it->second, std::move(record));
  } else {
    impl_->agents.emplace(std::string(id), std::move(record));
  }
  updated.Write();
}

AgentRef Store::GetAgent(std::string_view id) const {
  std::shared_lock lock(impl_->mu);
  auto it = impl_->agents.find(id);
  if (it == impl_->agents.end()) {
    log::Debug("Agent not found", {{"agentID", id}});
    return nullptr;
  }
  log::Debug("Agent retrieved", {{"agentID", id}, {"hostname", it->second->Hostname}});
  return it->second;
}

std::vector<AgentRef> Store::GetAllAgents() const {
  std::shared_lock lock(impl_->mu);
  std::vector<AgentRef> all;
  all.reserve(impl_->agents.size());
  for (const auto& [id, record] : impl_->agents) {
    all.push_back(record);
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
  const std::size_t count = impl_->agents.size();
  log::Debug("All agents retrieved", {{"count", count}});
  return count;
}

std::vector<AgentRef> Store::GetAllAgentsWhere(const std::function<bool(const AgentStats&)>& keep) const {
  std::shared_lock lock(impl_->mu);
  std::vector<AgentRef> kept;
  for (const auto& [id, record] : impl_->agents) {
    if (keep(*record)) {
      kept.push_back(record);
    }
  }
  log::Debug("All agents retrieved", {{"count", impl_->agents.size()}});
  return kept;
}

void Store::DeleteAgent(std::string_view id) {
  std::unique_lock lock(impl_->mu);
  if (auto it = impl_->agents.find(id); it != impl_->agents.end()) {
    impl_->agents.erase(it);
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
  AgentStats renamed = *it->second;
  renamed.Hostname = std::string(hostname);
  it->second = std::make_shared<const AgentStats>(std::move(renamed));
  log::Debug("Agent hostname updated", {{"agentID", id}, {"hostname", hostname}});
  return {};
}

}  // namespace vantrel::store
