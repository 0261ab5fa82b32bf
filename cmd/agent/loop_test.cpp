#include "cmd/agent/loop.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vantrel::agent {
namespace {

using namespace std::chrono_literals;

TEST(RunLoopTest, CycleOnEveryTickUntilASignalThenAtMostOneMore) {
  auto signals = signal::SignalQueue::New({SIGUSR1});
  ASSERT_TRUE(signals.has_value());
  // Cycles outlast the interval, so a tick is pending beside the signal every time the loop
  // looks; the draw between them may give the tick one further cycle, never more.
  auto ticker = timeutil::Ticker::New(2ms);
  ASSERT_TRUE(ticker.has_value());
  for (int run = 0; run < 20; ++run) {
    int cycles = 0;
    const Result<int> got = runLoop(**ticker, **signals, [&] {
      std::this_thread::sleep_for(4ms);
      // A signal raised mid-cycle waits for the cycle to end.
      if (++cycles == 3) ::kill(::getpid(), SIGUSR1);
    });
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, SIGUSR1);
    EXPECT_GE(cycles, 3);
    EXPECT_LE(cycles, 4) << "run " << run;
  }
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
