#include "platform/log/flood.hpp"

#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <new>
#include <thread>

#include "platform/log/log.hpp"

namespace vantrel::log {
namespace {

// A plain thread_local, with no destructor to register: the first line a thread writes never
// allocates for it.
thread_local int requestDepth = 0;

std::int64_t monotonicMs() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

std::size_t slotOf(std::string_view text) noexcept {
  std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
  for (const char c : text) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  }
  return static_cast<std::size_t>(hash % internal::FloodGate::Slots);
}

// The gate of the process and the thread that writes its summaries, started at the first line
// held back. Never destroyed: the thread may still wait on it while the process exits.
struct Flood {
  internal::FloodGate gate;
  std::mutex mu;  // guards wake
  std::condition_variable cv;
  bool wake = false;
  std::once_flag started;
  std::array<internal::FloodGate::Due, internal::FloodGate::Slots> due{};  // the writer's only

  // writeSummaries runs on its own thread: while lines are being held back it looks ten times
  // a second for windows that are over, so each summary follows its second closely.
  [[noreturn]] void writeSummaries() {
    while (true) {
      bool pending = false;
      const std::size_t n = gate.TakeDue(monotonicMs(), due, pending);
      for (std::size_t i = 0; i < n; ++i) {
        Warn("Log lines suppressed", {{"message", due[i].Message()}, {"count", due[i].count}});
      }
      std::unique_lock lock(mu);
      if (pending) {
        cv.wait_for(lock, std::chrono::milliseconds(100), [this] { return wake; });
      } else {
        cv.wait(lock, [this] { return wake; });
      }
      wake = false;
    }
  }

  void held(bool first) noexcept {
    try {
      std::call_once(started, [this] { std::thread([this] { writeSummaries(); }).detach(); });
    } catch (...) {
      return;  // no thread for now: tried again at the next line held back
    }
    if (first) {
      {
        const std::lock_guard lock(mu);
        wake = true;
      }
      cv.notify_one();
    }
  }
};

// In static storage, made in place at the first line held back: that may come when memory is
// short, and a server that is short of memory must still be able to bound its lines.
Flood& flood() {
  alignas(Flood) static unsigned char storage[sizeof(Flood)];
  static Flood* const instance = new (storage) Flood();
  return *instance;
}

}  // namespace

RequestScope::RequestScope() noexcept { ++requestDepth; }
RequestScope::~RequestScope() { --requestDepth; }

OutsideRequest::OutsideRequest() noexcept : saved_(requestDepth) { requestDepth = 0; }
OutsideRequest::~OutsideRequest() { requestDepth = saved_; }

namespace internal {

bool InRequest() noexcept { return requestDepth > 0; }

bool Admit(std::string_view message) noexcept {
  Flood& f = flood();
  const FloodGate::Verdict verdict = f.gate.Admit(message, monotonicMs());
  if (verdict == FloodGate::Verdict::Write) {
    return true;
  }
  f.held(verdict == FloodGate::Verdict::FirstHeld);
  return false;
}

FloodGate::Verdict FloodGate::Admit(std::string_view message, std::int64_t nowMs) noexcept {
  message = message.substr(0, std::min(message.size(), MessageBytes));
  const std::size_t length = std::max<std::size_t>(message.size(), 1);  // "" is told apart from a free slot
  const std::lock_guard lock(mu_);
  std::size_t at = slotOf(message);
  for (std::size_t probes = 0;; ++probes, at = (at + 1) % Slots) {
    if (probes == Slots) {
      return Verdict::Write;  // the table is full: new texts pass
    }
    Slot& slot = slots_[at];
    if (slot.length == 0) {
      std::memcpy(slot.text.data(), message.data(), message.size());
      slot.length = length;
      slot.windowStart = nowMs;
      break;
    }
    if (slot.length == length && std::string_view(slot.text.data(), message.size()) == message) {
      break;
    }
  }
  Slot& slot = slots_[at];
  if (nowMs - slot.windowStart >= WindowMs) {
    slot.due += slot.suppressed;
    slot.windowStart = nowMs;
    slot.written = 0;
    slot.suppressed = 0;
  }
  if (slot.written < FloodLines) {
    ++slot.written;
    return Verdict::Write;
  }
  return ++slot.suppressed == 1 ? Verdict::FirstHeld : Verdict::Hold;
}

std::size_t FloodGate::TakeDue(std::int64_t nowMs, std::array<Due, Slots>& out, bool& pending) noexcept {
  pending = false;
  std::size_t n = 0;
  const std::lock_guard lock(mu_);
  for (Slot& slot : slots_) {
    if (slot.length == 0) {
      continue;
    }
    if (nowMs - slot.windowStart >= WindowMs) {
      slot.due += slot.suppressed;
      slot.suppressed = 0;
    }
    pending = pending || slot.suppressed > 0;
    if (slot.due > 0) {
      Due& d = out[n++];
      d.text = slot.text;
      d.length = slot.length == 1 && slot.text[0] == '\0' ? 0 : slot.length;
      d.count = slot.due;
      slot.due = 0;
    }
  }
  return n;
}

}  // namespace internal
}  // namespace vantrel::log
