#include "platform/http/detail/budget.hpp"

#include <algorithm>
#include <utility>

namespace vantrel::http {

bool Budget::TryTake(std::size_t n) {
  n = std::min(n, capacity_);
  if (waiters_.load(std::memory_order_acquire) != 0) {
    return false;  // nobody passes those who wait
  }
  std::size_t free = free_.load(std::memory_order_relaxed);
  do {
    if (free < n) {
      return false;
    }
  } while (!free_.compare_exchange_weak(free, free - n, std::memory_order_acq_rel));
  return true;
}

Budget::Ticket Budget::Wait(std::size_t n, std::function<void()> granted) {
  sync::MutexLock lock(mu_);
  const Ticket ticket = next_++;
  waiting_.push_back({ticket, std::min(n, capacity_), std::move(granted)});
  waiters_.store(waiting_.size(), std::memory_order_release);
  // The units may have come back between the caller's TryTake and here.
  admit();
  return ticket;
}

bool Budget::Cancel(Ticket ticket) {
  sync::MutexLock lock(mu_);
  const auto it = std::ranges::find(waiting_, ticket, &Waiter::ticket);
  if (it == waiting_.end()) {
    return false;
  }
  waiting_.erase(it);
  waiters_.store(waiting_.size(), std::memory_order_release);
  // The waiters behind it may fit now that it no longer stands first.
  admit();
  return true;
}

void Budget::Give(std::size_t n) noexcept {
  free_.fetch_add(n, std::memory_order_acq_rel);
  if (waiters_.load(std::memory_order_acquire) == 0) {
    return;
  }
  sync::MutexLock lock(mu_);
  admit();
}

void Budget::admit() noexcept {
  while (!waiting_.empty()) {
    const std::size_t units = waiting_.front().units;
    std::size_t free = free_.load(std::memory_order_relaxed);
    bool taken = false;
    while (free >= units &&
           !(taken = free_.compare_exchange_weak(free, free - units, std::memory_order_acq_rel))) {
    }
    if (!taken) {
      break;
    }
    // Moving the grant out and popping its waiter allocate nothing.
    std::function<void()> grant = std::move(waiting_.front().granted);
    waiting_.pop_front();
    waiters_.store(waiting_.size(), std::memory_order_release);
    mu_.unlock();
    try {
      grant();
    } catch (...) {
      // Its request was never told: the units go to whoever is next.
      free_.fetch_add(units, std::memory_order_acq_rel);
    }
    grant = nullptr;  // what it held goes outside the lock, as it may give back units too
    mu_.lock();
  }
  waiters_.store(waiting_.size(), std::memory_order_release);
}

}  // namespace vantrel::http
