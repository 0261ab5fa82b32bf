#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include <boost/context/stack_context.hpp>

#include "platform/http/detail/budget.hpp"
#include "platform/sync/mutex.hpp"

namespace vantrel::http {

// StackPool lends the coroutine stacks that request handlers run on. A connection waits for
// its request without one and borrows one only to run the handler and write its answer, so a
// server holds as many stacks as it runs handlers at once, not one per connection. Each worker
// thread has stacks of its own, lent and returned on that thread without a lock; past them a
// request takes a turn of the shared reserve. Stacks are mapped on first use, each with a
// guard page below it, and kept: in the steady state no request maps or unmaps memory.
class StackPool {
 public:
  struct Stack {
    void* top = nullptr;  // stacks grow down from here
    std::size_t size = 0;
    int owner = -1;  // the worker thread whose own stack it is, or -1 for the reserve
  };

  // The pool lends perThread stacks to each of threads worker threads and reserve more to any
  // of them, stackBytes each.
  StackPool(unsigned threads, std::size_t perThread, std::size_t reserve, std::size_t stackBytes);
  // Unmaps every stack; none may be lent any more.
  ~StackPool();
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;

  // LendOwn lends one of the thread's own stacks; call it on that worker thread. nullopt when
  // they are all lent (or none could be mapped).
  std::optional<Stack> LendOwn(unsigned thread);
  // Reserve is the right to a stack of the reserve: take one (TryTake(1) or Wait(1, ...))
  // before LendReserve.
  Budget& Reserve() { return reserve_; }
  // LendReserve hands out a reserve stack for a turn already taken; nullopt when no new stack
  // could be mapped, and then the turn is given back.
  std::optional<Stack> LendReserve();
  // Return takes a stack back (an own stack on its thread) and gives a reserve stack's turn to
  // whoever waits. It allocates nothing (the free lists have room for every stack), as it runs
  // when a coroutine's stack is let go, where nothing may throw.
  void Return(Stack stack) noexcept;

  std::size_t StackBytes() const { return stackBytes_; }

 private:
  // Own is one worker thread's stacks, touched only on that thread.
  struct Own {
    std::vector<Stack> free;
    std::size_t lent = 0;
  };

  std::optional<Stack> map(int owner);

  const std::size_t stackBytes_;
  const std::size_t perThread_;
  std::vector<Own> own_;
  Budget reserve_;
  sync::Mutex mu_;  // guards free_ and mapped_
  std::vector<Stack> free_ GUARDED_BY(mu_);
  std::vector<void*> mapped_ GUARDED_BY(mu_);  // the base of each mapping, guard page included
};

// LentStack is the stack allocator that gives a coroutine the stack its connection borrowed
// and returns it when the coroutine ends.
class LentStack {
 public:
  LentStack(StackPool& pool, StackPool::Stack stack) : pool_(&pool), stack_(stack) {}
  boost::context::stack_context allocate() {
    boost::context::stack_context context;
    context.sp = stack_.top;
    context.size = stack_.size;
    return context;
  }
  void deallocate(boost::context::stack_context&) noexcept { pool_->Return(stack_); }

 private:
  StackPool* pool_;
  StackPool::Stack stack_;
};

}  // namespace vantrel::http
