#pragma once

#include <initializer_list>
#include <memory>
#include <optional>

#include "platform/error.hpp"

namespace vantrel::signal {

// SignalQueue takes delivery of the given signals away from their default action and queues
// them, one pending at most (a signal arriving while one is pending is dropped).
//
// New blocks the signals in the calling thread, which must be the main thread before any other
// thread starts, so that every later thread inherits the mask and the signals reach only the
// queue.
class SignalQueue {
 public:
  static Result<std::unique_ptr<SignalQueue>> New(std::initializer_list<int> signals);
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Wait blocks until a signal is pending and takes it, returning its number.
  int Wait();
  // Fd becomes readable while a signal is pending (for poll with other events).
  int Fd() const { return fd_; }
  // TryTake takes a pending signal without blocking.
  std::optional<int> TryTake();

 private:
  explicit SignalQueue(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace vantrel::signal
