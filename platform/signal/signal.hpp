#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

#include "platform/error.hpp"
#include "platform/fd/fd.hpp"

namespace vantrel::signal {

// SignalQueue takes delivery of the given signals away from their default action and queues
// them, one pending at most of each signal number (a signal arriving while the same signal is
// pending is dropped). Destroying the queue leaves the signals blocked, so they never fall
// back to their default action.
//
// New blocks the signals in the calling thread, which must be the main thread before any other
// thread starts, so that every later thread inherits the mask and the signals reach only the
// queue.
class SignalQueue {
 public:
  static Result<std::unique_ptr<SignalQueue>> New(std::initializer_list<int> signals);
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Wait blocks until a signal is pending and takes it, returning its number; -1 only if the
  // queue's descriptor itself fails. Signals sent to the process reach any waiting thread; a
  // signal raised by one thread for itself reaches only that thread's Wait.
  int Wait();
  // Fd becomes readable while a signal is pending (for poll with other events).
  int Fd() const { return fd_.get(); }
  // TryTake takes a pending signal without blocking; nullopt when none is pending.
  std::optional<int> TryTake();

 private:
  explicit SignalQueue(fd::UniqueFd fd) : fd_(std::move(fd)) {}
  fd::UniqueFd fd_;
};

}  // namespace vantrel::signal
