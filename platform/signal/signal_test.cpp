/*
 * Sends real signals to the test process to check that SignalQueue holds them until they are
 * taken. Each is sent only after New has blocked it, since SIGUSR1 and SIGUSR2 end a process by
 * default.
 */
#include "platform/signal/signal.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace vantrel::signal {
namespace {

TEST(SignalQueue, RaisedSignalIsQueuedOnce) {
  auto queue = SignalQueue::New({SIGUSR1});
  ASSERT_TRUE(queue.has_value()) << queue.error().Message();
  EXPECT_EQ((*queue)->TryTake(), std::nullopt);

  // Blocked and queued rather than acted on: the default action would end this process.
  ASSERT_EQ(raise(SIGUSR1), 0);
  ASSERT_EQ(raise(SIGUSR1), 0);
  pollfd p{.fd = (*queue)->Fd(), .events = POLLIN, .revents = 0};
  EXPECT_EQ(poll(&p, 1, 0), 1);
  EXPECT_EQ((*queue)->Wait(), SIGUSR1);
  EXPECT_EQ((*queue)->TryTake(), std::nullopt) << "a repeat while pending is dropped";

  // Once taken, the same signal can be queued again.
  ASSERT_EQ(raise(SIGUSR1), 0);
  EXPECT_EQ((*queue)->TryTake(), SIGUSR1);
}

TEST(SignalQueue, ProcessSignalWakesWaiterOnAnotherThread) {
  auto queue = SignalQueue::New({SIGUSR2, SIGUSR1});
  ASSERT_TRUE(queue.has_value()) << queue.error().Message();
  int got = 0;
  // The thread inherits the blocked mask. The signal stays pending until it is read, so it may
  // arrive before Wait begins.
  std::thread waiter([&] { got = (*queue)->Wait(); });
  ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
  waiter.join();
  EXPECT_EQ(got, SIGUSR2);
}

TEST(SignalQueue, RejectsInvalidSignal) {
  // New refuses 0 while filling the set, before it changes the thread's mask.
  auto queue = SignalQueue::New({SIGUSR1, 0});
  ASSERT_FALSE(queue.has_value());
  EXPECT_EQ(queue.error().Message(), "signal queue: invalid signal 0");
}

}  // namespace
}  // namespace vantrel::signal
