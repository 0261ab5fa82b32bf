/*
 * Lends fixed-size stacks from a capped list per thread and from a reserve shared under mu_. Both
 * hand out a returned stack before mapping a new one, and mappings last until the pool is
 * destroyed. A stack's owner tells Return where it goes back. The per-thread lists take no lock,
 * so two threads must not use one index at once.
 */
#include "platform/http/detail/stack_pool.hpp"

#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace vantrel::http {
namespace {

std::size_t pageBytes() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// fresh readies a stack that a coroutine used before.
StackPool::Stack fresh(StackPool::Stack stack) {
#if defined(__SANITIZE_ADDRESS__)
  // The last coroutine on this stack may have left red zones behind (an exception unwound its
  // frames); the next one starts clean.
  __asan_unpoison_memory_region(static_cast<char*>(stack.top) - stack.size, stack.size);
#endif
  return stack;
}

}  // namespace

// The size is rounded up to whole pages: with 4096-byte pages, 10000 becomes 12288.
StackPool::StackPool(unsigned threads, std::size_t perThread, std::size_t reserve, std::size_t stackBytes)
    : stackBytes_((stackBytes + pageBytes() - 1) / pageBytes() * pageBytes()),
      perThread_(perThread),
      own_(threads),
      reserve_(reserve) {
  // Room for every stack is set aside here, so that push_back in Return, which is noexcept, need
  // not allocate.
  for (Own& own : own_) {
    own.free.reserve(perThread);
  }
  free_.reserve(reserve);
  mapped_.reserve(threads * perThread + reserve);
}

StackPool::~StackPool() {
  // Lent stacks are unmapped too, so no coroutine may still be on one.
  for (void* base : mapped_) {
    ::munmap(base, stackBytes_ + pageBytes());
  }
}

std::optional<StackPool::Stack> StackPool::LendOwn(unsigned thread) {
  if (thread >= own_.size()) {
    return std::nullopt;
  }
  Own& own = own_[thread];
  if (own.lent == perThread_) {
    return std::nullopt;
  }
  std::optional<Stack> stack;
  if (!own.free.empty()) {
    stack = fresh(own.free.back());
    own.free.pop_back();
  } else {
    stack = map(static_cast<int>(thread));
  }
  own.lent += stack.has_value();
  return stack;
}

std::optional<StackPool::Stack> StackPool::LendReserve() {
  {
    sync::MutexLock lock(mu_);
    if (!free_.empty()) {
      const Stack stack = free_.back();
      free_.pop_back();
      return fresh(stack);
    }
  }
  std::optional<Stack> stack = map(-1);
  if (!stack) {
    reserve_.Give(1);
  }
  return stack;
}

std::optional<StackPool::Stack> StackPool::map(int owner) {
  const std::size_t bytes = stackBytes_ + pageBytes();
  void* base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) {
    return std::nullopt;
  }
  // A stack is used from its top down, so an overflow reaches this lowest page and faults instead
  // of writing into whatever is mapped below.
  if (::mprotect(base, pageBytes(), PROT_NONE) != 0) {
    ::munmap(base, bytes);
    return std::nullopt;
  }
  {
    sync::MutexLock lock(mu_);
    mapped_.push_back(base);
  }
  return Stack{static_cast<char*>(base) + bytes, stackBytes_, owner};
}

void StackPool::Return(Stack stack) noexcept {
  if (stack.owner >= 0) {
    Own& own = own_[static_cast<std::size_t>(stack.owner)];
    own.free.push_back(stack);
    --own.lent;
    return;
  }
  {
    sync::MutexLock lock(mu_);
    // The stack is in free_ before Give runs; the other way round, a new borrower could find free_
    // empty and map a stack beyond the reserve.
    free_.push_back(stack);
  }
  reserve_.Give(1);
}

}  // namespace vantrel::http
