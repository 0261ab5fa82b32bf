#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "platform/sync/annotations.hpp"

namespace vantrel::sync {

// Mutex is std::mutex with the annotations that let -Wthread-safety follow it. lock and unlock
// keep the standard's names, as every lock that MutexLock takes has them; hold it through
// MutexLock (or those two), since the analysis cannot see std::lock_guard or std::unique_lock.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// SharedMutex is std::shared_mutex, annotated in the same way: MutexLock holds it exclusively,
// ReaderLock shared.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// MutexLock holds mu exclusively from its construction to the end of its scope. Unlock lets go
// of it early, Lock takes it again; the destructor lets go only of what it holds. M is Mutex,
// SharedMutex or any other annotated lock with lock and unlock.
template <typename M>
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  M& mu_;
  bool held_ = true;
};

// ReaderLock holds mu shared for its scope. M has lock_shared and unlock_shared.
template <typename M>
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(M& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  M& mu_;
};

// CondVar is std::condition_variable for a Mutex that the caller holds (through a MutexLock).
class CondVar {
 public:
  // WaitFor lets go of mu while it waits until done() holds, at most timeout, and returns
  // done(), with mu held again; done runs with mu held. As std::condition_variable::wait_for.
  // A lambda for done says so with REQUIRES(mu) after its parameter list.
  template <typename Rep, typename Period, typename Done>
  bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> timeout, Done done) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool ready = cv_.wait_for(lock, timeout, std::move(done));
    lock.release();  // still held: the caller's
    return ready;
  }
  void NotifyAll() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace vantrel::sync
