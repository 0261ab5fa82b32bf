/*
 * Implements a periodic tick on a Linux timerfd: New arms the timer, the kernel counts
 * expirations, and TryTake reads that count, which also resets it to zero.
 */
#include "platform/timeutil/ticker.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/timeutil/duration.hpp"

namespace vantrel::timeutil {

Result<std::unique_ptr<Ticker>> Ticker::New(Duration period) {
  // A zero it_value would disarm the timer instead of starting it, so zero is refused along with
  // negative periods.
  if (period.count() <= 0) {
    return Fail("ticker: period must be positive, not " + FormatDuration(period));
  }
  fd::UniqueFd timer(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!timer.valid()) return Fail(std::string("ticker: timerfd_create: ") + std::strerror(errno));

  itimerspec schedule{};
  schedule.it_interval.tv_sec = static_cast<time_t>(period.count() / 1'000'000'000);
  schedule.it_interval.tv_nsec = static_cast<long>(period.count() % 1'000'000'000);
  // With flags 0 the first expiry is relative: one period from now.
  schedule.it_value = schedule.it_interval;
  if (timerfd_settime(timer.get(), 0, &schedule, nullptr) != 0) {
    return Fail(std::string("ticker: timerfd_settime: ") + std::strerror(errno));
  }
  return std::unique_ptr<Ticker>(new Ticker(std::move(timer)));
}

bool Ticker::TryTake() {
  // The count says how many periods passed since the last read; all of them are one tick.
  std::uint64_t expirations = 0;
  ssize_t n;
  do {
    n = ::read(fd_.get(), &expirations, sizeof expirations);
  } while (n < 0 && errno == EINTR);
  // With nothing pending the nonblocking read fails with EAGAIN, so n is -1 and the answer is
  // false.
  return n == sizeof expirations && expirations > 0;
}

}  // namespace vantrel::timeutil
