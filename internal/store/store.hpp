#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/stats/stats.hpp"
#include "platform/error.hpp"
#include "platform/timeutil/time.hpp"

namespace vantrel::store {

// AgentStats is the registry's record of one agent.
struct AgentStats {
  std::string ID;
  std::string Hostname;
  double CPUUsage = 0;
  std::uint64_t RAMUsage = 0;
  std::uint64_t RAMTotal = 0;
  std::uint64_t DiskUsage = 0;
  std::uint64_t DiskTotal = 0;
  timeutil::Time LastSeen;  // server clock when the latest report was stored (steady reading too)
};

using AgentRef = std::shared_ptr<const AgentStats>;

// Deletion is one record that DeleteAgent removed: its ID and when.
struct Deletion {
  std::string ID;
  timeutil::Time At;  // the registry's clock at the deletion
};

// The registry remembers its deletions for DeletionMemory, and at most the MaxDeletions latest
// of them, so that the metrics can tell an agent deleted on purpose from one that vanished.
inline constexpr timeutil::Duration DeletionMemory = std::chrono::hours(1);
inline constexpr std::size_t MaxDeletions = 10'000;

// The longest agent ID and host name a record may hold, in bytes. The handlers that take them
// from a client refuse longer ones; the registry itself stores what it is given.
inline constexpr std::size_t MaxIDBytes = 256;
inline constexpr std::size_t MaxHostnameBytes = 256;

// ErrAgentNotFound is returned by UpdateHostname for an ID without a record: "agent not found",
// of kind NotFound.
Error ErrAgentNotFound();
// ErrAgentLimit is returned by UpdateAgent for a new ID while the registry holds its maximum
// number of agents: "agent limit reached".
Error ErrAgentLimit();

// Watcher hears of every report, rename and deletion as it is made (not of Restore, which
// fills the registry before the server serves), under the lock of the changed ID's shard: the
// changes of one ID reach it in the order they were made, and no reader sees a change before
// its watcher has. A watcher must be quick and must not call the Store; any lock of its own is
// taken inside the shard's and is never held while it calls the Store.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // Stored: a report installed record, for a new ID or in place of its earlier one.
  virtual void Stored(const AgentRef& record) = 0;
  // Renamed: a rename installed record in place of the ID's earlier one.
  virtual void Renamed(const AgentRef& record) = 0;
  // Deleted: DeleteAgent removed record (stale removals included).
  virtual void Deleted(const AgentStats& record) = 0;
};

// Store is the in-memory agent registry, one record per agent ID (IDs compared byte for byte).
//
// Safe for concurrent use. The registry is split into shards by ID, each with its own lock:
// lookups share the lock of their ID's shard, changes hold it exclusively, each for the whole
// operation including its DEBUG line. A full read takes the shards' locks one after the
// other, so it sees every record that was present throughout the read, and a change waits at
// most for one shard's share of it. Records never change once handed out: a report or a
// rename installs a new record, so callers read the records they get after the lock is
// released.
//
// Each shard also keeps the recent deletions of its IDs, so a report forgets its ID's deletion
// under the lock it holds anyway. One queue, under a mutex that is only ever taken innermost,
// orders all deletions, for dropping the oldest past the count or the age.
//
// Each record holds its ID once (the registry is keyed by the record's own ID), so an agent
// costs its record, the two texts and one table entry (see the README for the figures).
class Store {
 public:
  struct Options {
    timeutil::Clock clock = timeutil::Time::Now;
    // maxAgents bounds the number of records; 0 means no bound.
    std::size_t maxAgents = 0;
    // watcher, when set, hears of every change; it must outlive the Store.
    Watcher* watcher = nullptr;
  };

  static std::unique_ptr<Store> New(timeutil::Clock clock = timeutil::Time::Now);
  static std::unique_ptr<Store> New(Options options);

  // UpdateAgent replaces the record of id with the report's figures and host name, LastSeen =
  // the clock read once the lock is held (so the record stored last is also the latest). The
  // report's Timestamp is not kept. A new id while the registry holds maxAgents records gets
  // ErrAgentLimit and changes nothing; the first such refusal after the registry was last below
  // its bound logs WARN "Agent limit reached" (one line per episode, not per refusal).
  Status UpdateAgent(std::string_view id, const stats::Stats& stat);
  // GetAgent returns the record of id, or null.
  AgentRef GetAgent(std::string_view id) const;
  // GetAllAgents returns every record, in no fixed order; empty for an empty registry.
  std::vector<AgentRef> GetAllAgents() const;
  // CountAllAgents reads the registry as GetAllAgents does (the same DEBUG line) and returns
  // only how many records there are.
  std::size_t CountAllAgents() const;
  // Size is how many records there are, read without a lock and without a log line: a figure
  // for decisions that need no exact count.
  std::size_t Size() const;
  // GetAllAgentsWhere reads every record as GetAllAgents does (the same DEBUG line, with the
  // count of all records) and returns those for which keep holds, in the order GetAllAgents
  // would. keep runs under the shared lock: it must be quick and must not call the Store.
  std::vector<AgentRef> GetAllAgentsWhere(const std::function<bool(const AgentStats&)>& keep) const;
  // DeleteAgent removes the record of id, if any, and remembers the deletion (see
  // GetRecentDeletions); an ID without a record leaves nothing to remember.
  void DeleteAgent(std::string_view id);
  // GetRecentDeletions returns the deletions of the last DeletionMemory, oldest first, at most
  // the MaxDeletions latest, one per ID (its latest). A report of a deleted ID forgets its
  // deletion: the agent is back, and its record says so.
  std::vector<Deletion> GetRecentDeletions() const;
  // UpdateHostname gives the record of id a new host name, exactly as passed, until its next
  // report; every other field stays. ErrAgentNotFound, and no change, for an unknown id.
  Status UpdateHostname(std::string_view id, std::string_view hostname);

  // Restore stores records as they are, LastSeen included, for the start of a server that kept
  // its registry: in order, skipping an ID the registry holds already, until it holds
  // maxAgents. It returns how many it stored, and logs nothing (a registry of a million agents
  // is restored in one go, before the server answers).
  std::size_t Restore(std::span<const AgentRef> records);
  // Generation grows with every change of the records (a report stored, a rename, a deletion
  // that removed one, a restore) and with nothing else, so that a reader can tell cheaply
  // whether the registry changed since it last looked: equal generations, equal records. Read
  // without a lock; a change in progress may or may not be counted yet.
  std::uint64_t Generation() const;

 private:
  explicit Store(Options options);
  struct Impl;
  std::unique_ptr<Impl> impl_;

 public:
  ~Store();
};

}  // namespace vantrel::store
