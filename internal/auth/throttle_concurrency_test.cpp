#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/auth/throttle.hpp"

// Run under ThreadSanitizer (ctest -L concurrency on the TSan tree).
namespace vantrel::auth {
namespace {

// Threads guess from addresses of their own while all of them knock at one refused address:
// each own address is refused after exactly five failures, and the shared one's episode is
// announced once however many threads meet it at once.
TEST(ThrottleConcurrencyTest, AddressesAreCountedApartAndAnEpisodeIsAnnouncedOnce) {
  const timeutil::Time base = timeutil::Time::Now();
  std::atomic<long long> offsetNanos{0};
  auto throttle =
      SignInThrottle::New({.clock = [&] { return base.Add(timeutil::Duration(offsetNanos.load())); }});
  const std::string shared = "2001:db8::1";
  for (int i = 0; i < SignInThrottle::MaxFailures; ++i) {
    throttle->Failed(shared);
  }
  constexpr int threads = 8;
  constexpr int rounds = 300;
  std::atomic<int> faults{0};
  std::atomic<int> announced{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        const std::string own = "10.0." + std::to_string(t) + "." + std::to_string(i);
        for (int n = 0; n < SignInThrottle::MaxFailures; ++n) {
          faults += throttle->Check(own).refused ? 1 : 0;
          throttle->Failed(own);
        }
        faults += throttle->Check(own).refused ? 0 : 1;
        if (i % 3 == 0) {
          throttle->Succeeded(own);
          faults += throttle->Check(own).refused ? 1 : 0;
        }
        const auto v = throttle->Check(shared);
        faults += v.refused ? 0 : 1;
        announced += v.first ? 1 : 0;
        offsetNanos += 1000;  // the clock moves on meanwhile, by far less than a wait
      }
    });
  }
  for (auto& th : pool) {
    th.join();
  }
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(announced.load(), 1);
  EXPECT_LE(throttle->Addresses(), SignInThrottle::MaxAddresses);
}

}  // namespace
}  // namespace vantrel::auth
