#pragma once

#include <functional>

#include "platform/error.hpp"
#include "platform/signal/signal.hpp"
#include "platform/timeutil/ticker.hpp"

namespace vantrel::agent {

// runLoop runs cycle once per tick until a signal is taken, then returns its number. A cycle
// runs to completion: a signal that arrives meanwhile stays pending and is taken afterwards.
// When a tick and a signal are both pending, either is taken first, with equal chance. Fails
// only when waiting for the two events fails.
[[nodiscard]] Result<int> runLoop(timeutil::Ticker& ticker, signal::SignalQueue& signals,
                                  const std::function<void()>& cycle);

}  // namespace vantrel::agent
