#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "internal/store/store.hpp"
#include "platform/error.hpp"
#include "platform/timeutil/time.hpp"

namespace vantrel::state {

// FinishTimeout bounds the last write at a stop: one that has not ended by then is abandoned,
// well before a service manager's own stop timeout (systemd's default is 90 s) kills the
// process in the middle of it.
inline constexpr timeutil::Duration FinishTimeout = std::chrono::seconds(30);

// Keeper writes the registry to its file (state::Write) every interval in which it changed,
// on a thread of its own at a low priority, from a snapshot of references taken as the full
// listings take theirs: no report or page waits for a write. A write that fails logs one ERROR
// line "Failed to write state file" (path, error) per run of failures, leaves the previous file
// and is tried again at the next interval; the write that ends such a run is logged at INFO,
// the others at DEBUG, as "State file written" (path, agents, bytes, took, cpu: the writing
// thread's CPU time).
class Keeper {
 public:
  using WriteFunc = std::function<Result<std::uint64_t>(
      const std::string& path, const timeutil::Time& writtenAt, std::span<const store::AgentRef> agents,
      const std::atomic<bool>& abandon)>;
  struct Options {
    std::string path;
    timeutil::Duration interval = std::chrono::minutes(1);
    timeutil::Clock clock = timeutil::Time::Now;  // written_at
    timeutil::Duration finishTimeout = FinishTimeout;
    WriteFunc write;  // state::Write when empty
  };

  // Start begins the writes; the first comes one interval from now, if the registry changed
  // since Start (the file is taken to hold the registry as it is at Start). Signals the process
  // waits for must be blocked before, as the thread inherits the mask.
  static Result<std::unique_ptr<Keeper>> Start(const store::Store& registry, Options options);
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;
  // Destroying a Keeper without Finish stops the writes without a last one; it waits for a write
  // in progress.
  ~Keeper();

  // Finish stops the periodic writes (one in progress is abandoned) and writes once more:
  // always, or with always false only if the registry changed since the last write. It returns
  // that write's failure, logged as ERROR "Failed to write state file"; a write that takes
  // longer than finishTimeout is abandoned, its temporary file removed, ERROR "State write timed
  // out" (path, timeout) logged, and an error returned. The last write is logged at INFO.
  // Called once.
  Status Finish(bool always);

 private:
  struct Shared;
  explicit Keeper(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace vantrel::state
