#include "internal/state/keeper.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/state/state.hpp"
#include "platform/log/log.hpp"

namespace vantrel::state {

namespace {

// The writing thread's niceness, as the server's long-answer threads': where cores are short,
// reports and pages get them first, and the file gets what they leave.
constexpr int writerNice = 10;

timeutil::Duration threadCPU() {
  struct timespec ts{};
  (void)::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

struct Keeper::Shared {
  Shared(const store::Store& r, Options o) : registry(r), options(std::move(o)), written(r.Generation()) {
    if (!options.write) options.write = Write;
  }

  const store::Store& registry;
  Options options;

  // mu guards the stop's requests and its answer.
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;  // the periodic writes end
  bool last = false;      // a last write follows them
  bool always = false;    // and is made even if nothing changed
  bool done = false;
  Status result;
  std::atomic<bool> abandonPeriodic{false};
  std::atomic<bool> abandonLast{false};

  // The writing thread's own.
  std::uint64_t written;  // the registry's generation that the file holds
  bool failing = false;   // the last periodic write failed

  struct Outcome {
    Result<std::uint64_t> bytes;
    std::size_t agents = 0;
    timeutil::Duration took{};
    timeutil::Duration cpu{};
  };

  Outcome writeOnce(const std::atomic<bool>& abandon) {
    const auto started = std::chrono::steady_clock::now();
    const timeutil::Duration cpu0 = threadCPU();
    const timeutil::Time at = options.clock();
    Outcome out{.bytes = std::uint64_t{0}};
    {
      const std::vector<store::AgentRef> snapshot = registry.GetAllAgents();
      out.agents = snapshot.size();
      out.bytes = options.write(options.path, at, snapshot, abandon);
    }  // the references are dropped before the time is taken: part of the write's cost
    out.took = std::chrono::steady_clock::now() - started;
    out.cpu = threadCPU() - cpu0;
    return out;
  }

  void logWritten(log::Level level, const Outcome& o) const {
    log::Write(level, "State file written",
               {{"path", options.path},
                {"agents", o.agents},
                {"bytes", *o.bytes},
                {"took", o.took},
                {"cpu", o.cpu}});
  }

  void periodic() {
    const std::uint64_t generation = registry.Generation();
    if (generation == written) return;
    const Outcome o = writeOnce(abandonPeriodic);
    if (abandonPeriodic.load()) return;  // the stop's own write follows
    if (o.bytes) {
      written = generation;
      logWritten(failing ? log::Level::Info : log::Level::Debug, o);
      failing = false;
    } else if (!failing) {
      failing = true;
      log::Error("Failed to write state file", {{"path", options.path}, {"error", o.bytes.error()}});
    }
  }

  Status lastWrite(bool whatever) {
    if (!whatever && registry.Generation() == written) return {};
    const Outcome o = writeOnce(abandonLast);
    if (o.bytes) {
      logWritten(log::Level::Info, o);
      return {};
    }
    if (!abandonLast.load()) {
      log::Error("Failed to write state file", {{"path", options.path}, {"error", o.bytes.error()}});
    }
    return Fail(o.bytes.error());
  }

  void run() {
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), writerNice);
    (void)::pthread_setname_np(::pthread_self(), "state");
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.interval);
    auto next = std::chrono::steady_clock::now() + interval;
    std::unique_lock lock(mu);
    while (!cv.wait_until(lock, next, [this] { return stopping; })) {
      // The schedule stays on start + k × interval; periods a slow write overran are skipped.
      const auto now = std::chrono::steady_clock::now();
      if (next <= now) next += ((now - next) / interval + 1) * interval;
      lock.unlock();
      periodic();
      lock.lock();
    }
    if (!last) return;
    const bool whatever = always;
    lock.unlock();
    Status r = lastWrite(whatever);
    lock.lock();
    result = std::move(r);
    done = true;
    cv.notify_all();
  }
};

Keeper::Keeper(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Result<std::unique_ptr<Keeper>> Keeper::Start(const store::Store& registry, Options options) {
  if (options.interval <= timeutil::Duration::zero()) return Fail("state interval must be positive");
  auto shared = std::make_shared<Shared>(registry, std::move(options));
  std::unique_ptr<Keeper> keeper(new Keeper(shared));
  try {
    keeper->thread_ = std::thread([shared] { shared->run(); });
  } catch (const std::system_error& e) {
    return Fail(std::string("start the state writer: ") + e.what());
  }
  return keeper;
}

Keeper::~Keeper() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
    shared_->abandonPeriodic = true;
    shared_->cv.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

Status Keeper::Finish(bool always) {
  Shared& s = *shared_;
  std::unique_lock lock(s.mu);
  s.stopping = true;
  s.last = true;
  s.always = always;
  s.abandonPeriodic = true;
  s.cv.notify_all();
  if (s.cv.wait_for(lock, s.options.finishTimeout, [&s] { return s.done; })) return s.result;
  // The write is stuck (a hung disk, a full queue of a network file system): it is left behind,
  // and if it ever goes on, it finds its temporary file gone or its abandon flag set.
  s.abandonLast = true;
  lock.unlock();
  (void)::unlink(TempPath(s.options.path).c_str());
  log::Error("State write timed out", {{"path", s.options.path}, {"timeout", s.options.finishTimeout}});
  return Fail("state write timed out");
}

}  // namespace vantrel::state
