#pragma once

#include <memory>
#include <utility>

#include "platform/error.hpp"
#include "platform/fd/fd.hpp"
#include "platform/timeutil/time.hpp"

namespace vantrel::timeutil {

// Ticker fires every period on the monotonic clock, at start + k × period, so a slow consumer
// never shifts the schedule. At most one tick is pending: ticks that fall while one is pending
// are dropped, and no backlog builds up.
//
// A Ticker is used from one thread at a time; Fd is meant for poll alongside other events.
class Ticker {
 public:
  // New starts the ticker; its first tick comes one period from now. Fails for a period that is
  // not positive, or when the system refuses a timer.
  static Result<std::unique_ptr<Ticker>> New(Duration period);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Fd is readable while a tick is pending.
  int Fd() const { return fd_.get(); }
  // TryTake takes the pending tick without blocking; false when none is pending.
  bool TryTake();

 private:
  explicit Ticker(fd::UniqueFd fd) : fd_(std::move(fd)) {}
  fd::UniqueFd fd_;
};

}  // namespace vantrel::timeutil
