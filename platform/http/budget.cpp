#include "platform/http/detail/budget.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace vantrel::http {

bool Budget::TryTake(std::size_t n) {
  n = std::min(n, capacity_);
  std::lock_guard lock(mu_);
  if (!waiting_.empty() || free_ < n) {
    return false;
  }
  free_ -= n;
  return true;
}

Budget::Ticket Budget::Wait(std::size_t n, std::function<void()> granted) {
  std::lock_guard lock(mu_);
  const Ticket ticket = next_++;
  waiting_.push_back({ticket, std::min(n, capacity_), std::move(granted)});
  return ticket;
}

bool Budget::Cancel(Ticket ticket) {
  std::vector<std::function<void()>> granted;
  {
    std::lock_guard lock(mu_);
    const auto it = std::ranges::find(waiting_, ticket, &Waiter::ticket);
    if (it == waiting_.end()) {
      return false;
    }
    waiting_.erase(it);
    // The waiters behind it may fit now that it no longer stands first.
    admitLocked(granted);
  }
  for (auto& grant : granted) {
    grant();
  }
  return true;
}

void Budget::Give(std::size_t n) {
  std::vector<std::function<void()>> granted;
  {
    std::lock_guard lock(mu_);
    free_ = std::min(capacity_, free_ + n);
    admitLocked(granted);
  }
  for (auto& grant : granted) {
    grant();
  }
}

void Budget::admitLocked(std::vector<std::function<void()>>& granted) {
  while (!waiting_.empty() && waiting_.front().units <= free_) {
    free_ -= waiting_.front().units;
    granted.push_back(std::move(waiting_.front().granted));
    waiting_.pop_front();
  }
}

}  // namespace vantrel::http
