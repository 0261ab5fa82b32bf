#include "platform/signal/signal.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vantrel::signal {
namespace {

std::string systemError(const char* call, int err) {
  return std::string("signal queue: ") + call + ": " + std::strerror(err);
}

// readOne takes one pending signal from a non-blocking signalfd: its number, 0 when none is
// pending, -1 on failure.
int readOne(int fd) {
  signalfd_siginfo info{};
  ssize_t n;
  do {
    n = ::read(fd, &info, sizeof info);
  } while (n < 0 && errno == EINTR);
  if (n == sizeof info) return static_cast<int>(info.ssi_signo);
  if (n < 0 && errno == EAGAIN) return 0;
  return -1;
}

}  // namespace

Result<std::unique_ptr<SignalQueue>> SignalQueue::New(std::initializer_list<int> signals) {
  sigset_t mask;
  sigemptyset(&mask);
  for (int sig : signals) {
    if (sigaddset(&mask, sig) != 0) {
      return Fail("signal queue: invalid signal " + std::to_string(sig));
    }
  }
  // Blocked first, so a signal arriving now waits in the queue instead of killing the process.
  if (const int err = pthread_sigmask(SIG_BLOCK, &mask, nullptr); err != 0) {
    return Fail(systemError("pthread_sigmask", err));
  }
  fd::UniqueFd queue(signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!queue.valid()) return Fail(systemError("signalfd", errno));
  return std::unique_ptr<SignalQueue>(new SignalQueue(std::move(queue)));
}

int SignalQueue::Wait() {
  for (;;) {
    pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // Another reader may have taken the signal between poll and read; then wait again.
    if (const int sig = readOne(fd_.get()); sig != 0) return sig;
  }
}

std::optional<int> SignalQueue::TryTake() {
  const int sig = readOne(fd_.get());
  if (sig <= 0) return std::nullopt;
  return sig;
}

}  // namespace vantrel::signal
