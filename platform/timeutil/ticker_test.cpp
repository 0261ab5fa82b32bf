/*
 * Runs tickers on the real clock and checks refused periods, the merging of missed ticks, and that
 * poll on the descriptor agrees with TryTake.
 */
#include "platform/timeutil/ticker.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <thread>

namespace vantrel::timeutil {
namespace {

using namespace std::chrono_literals;

TEST(Ticker, RejectsPeriodsThatAreNotPositive) {
  for (Duration period : {Duration::zero(), Duration(-1s), Duration(-1)}) {
    auto ticker = Ticker::New(period);
    ASSERT_FALSE(ticker.has_value()) << period.count();
    EXPECT_NE(ticker.error().Message().find("period must be positive"), std::string::npos);
  }
}

TEST(Ticker, MissedTicksCollapseIntoOne) {
  auto ticker = Ticker::New(20ms);
  ASSERT_TRUE(ticker.has_value()) << ticker.error().Message();
  // Expirations at 20, 40 and 60 ms fall within this sleep, and one TryTake must consume them
  // together.
  std::this_thread::sleep_for(70ms);
  EXPECT_TRUE((*ticker)->TryTake());
  EXPECT_FALSE((*ticker)->TryTake());
}

TEST(Ticker, FdIsReadableWhileATickIsPending) {
  // Long enough that no second tick falls between the checks, even on a loaded machine.
  auto ticker = Ticker::New(200ms);
  ASSERT_TRUE(ticker.has_value()) << ticker.error().Message();
  EXPECT_FALSE((*ticker)->TryTake()) << "no tick before the first period";
  pollfd p{.fd = (*ticker)->Fd(), .events = POLLIN, .revents = 0};
  // The wait is bounded at five seconds, so a timer that never fires fails the test rather than
  // hanging it.
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_TRUE((*ticker)->TryTake());
  EXPECT_EQ(poll(&p, 1, 0), 0) << "taking the tick empties the fd";
}

}  // namespace
}  // namespace vantrel::timeutil
