#include "platform/sync/mutex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vantrel::sync {
namespace {

using namespace std::chrono_literals;

// Tally is a lock that counts what is asked of it.
class CAPABILITY("mutex") Tally {
 public:
  void lock() ACQUIRE() { ++locks; }
  void unlock() RELEASE() { ++unlocks; }
  void lock_shared() ACQUIRE_SHARED() { ++sharedLocks; }
  void unlock_shared() RELEASE_SHARED() { ++sharedUnlocks; }
  int locks = 0, unlocks = 0, sharedLocks = 0, sharedUnlocks = 0;
};

// A scoped lock lets go exactly of what it holds: a second unlock of a std::mutex is undefined.
TEST(MutexLock, ReleasesOnlyWhatItHolds) {
  Tally held;
  {
    MutexLock lock(held);
  }
  EXPECT_EQ(held.locks, 1);
  EXPECT_EQ(held.unlocks, 1);

  Tally early;
  {
    MutexLock lock(early);
    lock.Unlock();
  }
  EXPECT_EQ(early.locks, 1);
  EXPECT_EQ(early.unlocks, 1);

  Tally again;
  {
    MutexLock lock(again);
    lock.Unlock();
    lock.Lock();
  }
  EXPECT_EQ(again.locks, 2);
  EXPECT_EQ(again.unlocks, 2);

  Tally shared;
  {
    ReaderLock lock(shared);
  }
  EXPECT_EQ(shared.sharedLocks, 1);
  EXPECT_EQ(shared.sharedUnlocks, 1);
  EXPECT_EQ(shared.locks + shared.unlocks, 0);
}

// WaitFor gives the mutex up while it waits and hands it back held, to the caller's lock.
TEST(CondVar, WaitForLetsGoWhileWaitingAndReturnsHoldingTheMutex) {
  Mutex mu;
  CondVar cv;
  bool done = false;
  std::thread setter;
  {
    MutexLock lock(mu);
    setter = std::thread([&] {
      MutexLock inner(mu);  // only while WaitFor waits
      done = true;
      cv.NotifyAll();
    });
    EXPECT_TRUE(cv.WaitFor(mu, 10s, [&]() REQUIRES(mu) { return done; }));
  }
  setter.join();

  MutexLock lock(mu);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(cv.WaitFor(mu, 20ms, [] { return false; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

}  // namespace
}  // namespace vantrel::sync
