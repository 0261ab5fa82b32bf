#include "cmd/agent/loop.hpp"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

namespace vantrel::agent {

Result<int> runLoop(timeutil::Ticker& ticker, signal::SignalQueue& signals,
                    const std::function<void()>& cycle) {
  std::mt19937 random(std::random_device{}());
  std::bernoulli_distribution tickFirst(0.5);
  for (;;) {
    pollfd events[] = {{.fd = ticker.Fd(), .events = POLLIN, .revents = 0},
                       {.fd = signals.Fd(), .events = POLLIN, .revents = 0}};
    if (::poll(events, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("agent loop: poll: ") + std::strerror(errno));
    }
    for (const pollfd& event : events) {
      if ((event.revents & (POLLERR | POLLNVAL)) != 0) return Fail("agent loop: poll: descriptor failed");
    }
    const bool tick = (events[0].revents & POLLIN) != 0;
    const bool sig = (events[1].revents & POLLIN) != 0;
    if (sig) {
      // A tick pending beside the signal wins half the time, but only once: a cycle that
      // outlasts the interval always leaves a tick pending, so drawing again after it could
      // keep the agent reporting long after it was told to stop.
      if (tick && tickFirst(random) && ticker.TryTake()) cycle();
      if (const std::optional<int> taken = signals.TryTake()) return *taken;
      continue;
    }
    if (tick && ticker.TryTake()) cycle();
  }
}

}  // namespace vantrel::agent
