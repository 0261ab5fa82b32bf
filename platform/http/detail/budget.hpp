#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "platform/sync/mutex.hpp"

namespace vantrel::http {

// Budget is a count of units (handler stacks, body bytes) shared by every connection, taken
// and given back; a request that finds too few waits in line, first come first served, and
// holds nothing while it waits but its place. Safe for concurrent use; taking and giving back
// with nobody waiting is one atomic operation each.
class Budget {
 public:
  using Ticket = std::uint64_t;

  explicit Budget(std::size_t units) : capacity_(units), free_(units) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  std::size_t Capacity() const { return capacity_; }

  // TryTake takes n units (at most the capacity) if they are free and nobody waits; true when
  // taken.
  bool TryTake(std::size_t n);
  // Wait queues a request for n units (at most the capacity). Once they are taken for it,
  // granted runs, on the thread of the Give that freed them (or this one, when they are free
  // already), outside the budget's lock; it must not block. Never runs after a successful
  // Cancel. A granted that throws (short of memory to hand the units on) has its units given
  // back and its request dropped; the exception goes no further.
  Ticket Wait(std::size_t n, std::function<void()> granted);
  // Cancel withdraws a waiting request: false when it was granted already (granted runs or ran).
  bool Cancel(Ticket ticket);
  // Give returns n units and grants the waiters they now cover, in order. It allocates nothing
  // and never throws, so that destructors may give back what their owner held.
  void Give(std::size_t n) noexcept;

 private:
  struct Waiter {
    Ticket ticket;
    std::size_t units;
    std::function<void()> granted;
  };

  // admit takes units for the waiters at the front that now fit and runs their grants, one
  // at a time with the lock released; it returns with the lock held again.
  void admit() noexcept REQUIRES(mu_);

  const std::size_t capacity_;
  std::atomic<std::size_t> free_;
  std::atomic<std::size_t> waiters_{0};  // the size of waiting_, read without the lock
  sync::Mutex mu_;                       // guards the members below
  std::deque<Waiter> waiting_ GUARDED_BY(mu_);
  Ticket next_ GUARDED_BY(mu_) = 1;
};

}  // namespace vantrel::http
