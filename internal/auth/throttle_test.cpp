/*
 * Plays scripted sequences of failures, successes and checks against a SignInThrottle whose clock
 * moves only by hand, so waits of many seconds cost no time. The small builder functions make the
 * steps, and the scenario loop advances the clock, carries out each step and compares the whole
 * verdict. A separate test fills the table to its limit to see which address gives way.
 */
#include "internal/auth/throttle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::auth {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Step is one thing a scenario does, after moving the fake clock on by wait: n failures, a
// success, or a check that expects a refusal with retry seconds (0: let through), logged as
// the first of its episode or not.
struct Step {
  enum Op { Fail, Succeed, Check } op;
  std::string addr;
  // Read for Fail only. The clock moves once before the group, so all n failures fall on the same
  // instant.
  int n = 1;
  long long retry = 0;
  bool first = false;
  timeutil::Duration wait{};
};

Step fail(std::string addr, int n = 1, timeutil::Duration wait = {}) {
  return {.op = Step::Fail, .addr = std::move(addr), .n = n, .wait = wait};
}
Step succeed(std::string addr) { return {.op = Step::Succeed, .addr = std::move(addr)}; }
// The defaults describe a check that is let through, or a later refusal; the first refusal of an
// episode has to pass true.
Step check(std::string addr, long long retry, bool first = false, timeutil::Duration wait = {}) {
  return {.op = Step::Check, .addr = std::move(addr), .retry = retry, .first = first, .wait = wait};
}

class ThrottleTest : public ::testing::Test {
 protected:
  // base and offset must be declared before throttle, because the throttle reads its clock once
  // while it is being built.
  timeutil::Time base = timeutil::Time::Now();
  timeutil::Duration offset{};
  std::unique_ptr<SignInThrottle> throttle =
      SignInThrottle::New({.clock = [this] { return base.Add(offset); }});
};

// Trace of the client that waits: the fifth failure refuses until 1 s. Failures at 1 s and 2 s
// each find five in the window, so they refuse until 2 s and then 4 s. The check at 3.999 s is
// thus the first one refused; it tells 4 s and moves the end to 7.999 s. One more failure then
// costs 8 s, and the next check tells 16.
TEST_F(ThrottleTest, Scenarios) {
  const std::string a = "203.0.113.7";
  // Sums behind two rows: failures at 0, 15, 30, 45 and 60.001 s do not refuse, as the oldest is
  // over a minute old, but one more at 61.001 s is measured against the one at 15 s and does. The
  // knocking client is still refused at 87 s, past the minute, because its refusal runs to 88 s;
  // at 118 s that has ended.
  const struct {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"five failures, then each refusal doubles the wait up to 30 s",
       {fail(a, 4), check(a, 0), fail(a), check(a, 1, true), check(a, 2), check(a, 4), check(a, 8),
        check(a, 16), check(a, 30), check(a, 30)}},
      {"the wait told is the wait kept, to the millisecond",
       {fail(a, 5), check(a, 1, true), check(a, 2, false, milliseconds(999)),
        check(a, 4, false, milliseconds(1999)), check(a, 0, false, seconds(4)), check(a, 0)}},
      {"a client that waits out the refusals is slowed as well",
       {fail(a, 5), check(a, 0, false, seconds(1)), fail(a), check(a, 0, false, seconds(1)), fail(a),
        check(a, 4, true, milliseconds(1999)), check(a, 0, false, seconds(4)), fail(a), check(a, 16)}},
      {"five failures must fall within one minute",
       {fail(a), fail(a, 1, seconds(15)), fail(a, 1, seconds(15)), fail(a, 1, seconds(15)),
        fail(a, 1, milliseconds(15'001)), check(a, 0), fail(a, 1, seconds(1)), check(a, 1, true)}},
      {"forgotten a minute after the last failure, and counted afresh",
       {fail(a, 5), check(a, 1, true), check(a, 0, false, seconds(60)), fail(a, 4), check(a, 0), fail(a),
        check(a, 1, true)}},
      {"not forgotten while it keeps knocking",
       {fail(a, 5), check(a, 1, true), check(a, 2), check(a, 4), check(a, 8), check(a, 16), check(a, 30),
        check(a, 30, false, seconds(29)), check(a, 30, false, seconds(29)), check(a, 30, false, seconds(29)),
        check(a, 0, false, seconds(31))}},
      {"a success starts the count again",
       {fail(a, 4), succeed(a), fail(a, 4), check(a, 0), fail(a), check(a, 1, true),
        check(a, 0, false, seconds(2)), succeed(a), fail(a), check(a, 0)}},
      {"another address is not slowed",
       {fail(a, 5), check("203.0.113.8", 0), fail("203.0.113.8", 4), check("203.0.113.8", 0),
        check(a, 1, true)}},
      {"IPv6 counts by /64",
       {fail("2001:db8:1:2::1", 2), fail("2001:db8:1:2:aaaa::1", 3),
        check("2001:db8:1:2:ffff:ffff:ffff:ffff", 1, true), check("2001:db8:1:3::1", 0)}},
      {"an IPv4-mapped peer counts as its IPv4 address, a port as nothing",
       {fail("::ffff:198.51.100.1", 3), fail("198.51.100.1:4711", 2), check("198.51.100.1", 1, true)}},
      {"a text that is no address counts as itself",
       {fail("pipe", 5), check("pipe", 1, true), check("pipe2", 0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new throttle takes its start from the current offset, so offset may run on from one
    // scenario to the next.
    throttle = SignInThrottle::New({.clock = [this] { return base.Add(offset); }});
    int i = 0;
    for (const auto& s : c.steps) {
      SCOPED_TRACE("step " + std::to_string(i++));
      offset += s.wait;
      switch (s.op) {
        case Step::Fail:
          for (int n = 0; n < s.n; ++n) {
            throttle->Failed(s.addr);
          }
          break;
        case Step::Succeed:
          throttle->Succeeded(s.addr);
          break;
        case Step::Check: {
          // Called once per step, because a refused Check itself renews the refusal and doubles
          // the next wait.
          const auto v = throttle->Check(s.addr);
          EXPECT_EQ(v.refused, s.retry > 0);
          EXPECT_EQ(v.retryAfterSeconds, s.retry);
          EXPECT_EQ(v.first, s.first);
          break;
        }
      }
    }
  }
}

TEST_F(ThrottleTest, HoldsAtMostTenThousandAddressesDroppingTheOldest) {
  const auto failN = [this](const std::string& addr, int n) {
    for (int i = 0; i < n; ++i) {
      throttle->Failed(addr);
    }
  };
  // Five failures make the address refused, so that a later pass can only mean its entry was
  // dropped.
  failN("192.0.2.1", 5);
  offset += milliseconds(1);
  failN("192.0.2.2", 5);
  offset += milliseconds(1);
  for (std::size_t i = 0; i < SignInThrottle::MaxAddresses - 2; ++i) {
    // Spreads i over three octets to get distinct addresses: 300 becomes 10.0.1.44. These 9,998
    // and the two above fill the table exactly.
    throttle->Failed("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                     std::to_string(i % 256));
  }
  EXPECT_EQ(throttle->Addresses(), SignInThrottle::MaxAddresses);
  // Age is counted from the last failure: 192.0.2.1 failing again leaves 192.0.2.2 the oldest.
  offset += milliseconds(1);
  throttle->Failed("192.0.2.1");
  // A new address in a full table pushes out the front entry, which is now 192.0.2.2.
  throttle->Failed("198.51.100.1");
  EXPECT_EQ(throttle->Addresses(), SignInThrottle::MaxAddresses);
  EXPECT_TRUE(throttle->Check("192.0.2.1").refused);
  // Only 3 ms have passed, so without the eviction this address would still be inside its first
  // wait of 1 s.
  EXPECT_FALSE(throttle->Check("192.0.2.2").refused);
}

}  // namespace
}  // namespace vantrel::auth
