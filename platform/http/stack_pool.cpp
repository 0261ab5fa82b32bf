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

}  // namespace

StackPool::StackPool(std::size_t stacks, std::size_t stackBytes)
    : stackBytes_((stackBytes + pageBytes() - 1) / pageBytes() * pageBytes()), turns_(stacks) {
  free_.reserve(stacks);
  mapped_.reserve(stacks);
}

StackPool::~StackPool() {
  for (void* base : mapped_) {
    ::munmap(base, stackBytes_ + pageBytes());
  }
}

std::optional<StackPool::Stack> StackPool::Lend() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      const Stack stack = free_.back();
      free_.pop_back();
#if defined(__SANITIZE_ADDRESS__)
      // The last coroutine on this stack may have left red zones behind (an exception
      // unwound its frames); the next one starts clean.
      __asan_unpoison_memory_region(static_cast<char*>(stack.top) - stack.size, stack.size);
#endif
      return stack;
    }
  }
  const std::size_t bytes = stackBytes_ + pageBytes();
  void* base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) {
    turns_.Give(1);
    return std::nullopt;
  }
  if (::mprotect(base, pageBytes(), PROT_NONE) != 0) {
    ::munmap(base, bytes);
    turns_.Give(1);
    return std::nullopt;
  }
  {
    std::lock_guard lock(mu_);
    mapped_.push_back(base);
  }
  return Stack{static_cast<char*>(base) + bytes, stackBytes_};
}

void StackPool::Return(Stack stack) {
  {
    std::lock_guard lock(mu_);
    free_.push_back(stack);
  }
  turns_.Give(1);
}

}  // namespace vantrel::http
