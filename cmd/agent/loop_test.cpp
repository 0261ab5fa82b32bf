#include "cmd/agent/loop.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

namespace vantrel::agent {
namespace {

using namespace std::chrono_literals;

TEST(RunLoopTest, CycleOnEveryTickUntilASignal) {
  auto signals = signal::SignalQueue::New({SIGUSR1});
  ASSERT_TRUE(signals.has_value());
  auto ticker = timeutil::Ticker::New(5ms);
  ASSERT_TRUE(ticker.has_value());

  int cycles = 0;
  const Result<int> got = runLoop(**ticker, **signals, [&] {
    // A signal raised mid-cycle waits for the cycle to end.
    if (++cycles == 3) ::kill(::getpid(), SIGUSR1);
  });
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, SIGUSR1);
  // A tick pending beside the signal may be taken first, so more cycles may follow the third.
  EXPECT_GE(cycles, 3);
}

TEST(RunLoopTest, PendingSignalEndsTheLoopBeforeAnyTick) {
  auto signals = signal::SignalQueue::New({SIGUSR2});
  ASSERT_TRUE(signals.has_value());
  auto ticker = timeutil::Ticker::New(1h);
  ASSERT_TRUE(ticker.has_value());
  ::kill(::getpid(), SIGUSR2);

  int cycles = 0;
  const Result<int> got = runLoop(**ticker, **signals, [&] { ++cycles; });
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, SIGUSR2);
  EXPECT_EQ(cycles, 0);
}

}  // namespace
}  // namespace vantrel::agent
