#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/context/stack_context.hpp>

#include "platform/http/detail/budget.hpp"

namespace vantrel::http {

// StackPool lends the coroutine stacks that request handlers run on. A connection waits for
// its request without one and borrows one only to run the handler and write its answer, so a
// server holds as many stacks as it runs handlers at once, not one per connection. Stacks are
// mapped on first use, each with a guard page below it, and kept for the next request: in the
// steady state no request maps or unmaps memory. Safe for concurrent use.
class StackPool {
 public:
  struct Stack {
    void* top = nullptr;  // stacks grow down from here
    std::size_t size = 0;
  };

  // The pool lends at most stacks stacks of stackBytes each.
  StackPool(std::size_t stacks, std::size_t stackBytes);
  // Unmaps every stack; none may be lent any more.
  ~StackPool();
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;

  // Turns is the right to a stack: take one (TryTake(1) or Wait(1, ...)) before Lend.
  Budget& Turns() { return turns_; }
  // Lend hands out a stack for a turn already taken; nullopt when no new stack could be mapped,
  // and then the turn is given back.
  std::optional<Stack> Lend();
  // Return takes a stack back and gives its turn to whoever waits.
  void Return(Stack stack);

  std::size_t StackBytes() const { return stackBytes_; }

 private:
  const std::size_t stackBytes_;
  Budget turns_;
  std::mutex mu_;  // guards free_ and mapped_
  std::vector<Stack> free_;
  std::vector<void*> mapped_;  // the base of each mapping, guard page included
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
  void deallocate(boost::context::stack_context&) { pool_->Return(stack_); }

 private:
  StackPool* pool_;
  StackPool::Stack stack_;
};

}  // namespace vantrel::http
