#pragma once

#include <cstddef>
#include <new>
#include <utility>

#include <boost/asio/bind_allocator.hpp>

namespace vantrel::http {

// OpMemory holds the one operation that a coroutine has pending at a time, so that starting it
// allocates nothing. An operation that fails to start for want of memory drops the coroutine's
// handler, and Asio's clean-up of a coroutine whose handler is gone needs memory of its own:
// with none left, the process would end. An operation that does not fit, or finds the room
// taken, is allocated as usual.
class OpMemory {
 public:
  // The largest operation measured is a ConnWriter's write, at 336 bytes.
  static constexpr std::size_t Bytes = 512;

  OpMemory() = default;
  OpMemory(const OpMemory&) = delete;
  OpMemory& operator=(const OpMemory&) = delete;

  void* Allocate(std::size_t bytes) {
    if (!used_ && bytes <= Bytes) {
      used_ = true;
      return bytes_;
    }
    return ::operator new(bytes);
  }
  void Deallocate(void* p) noexcept {
    if (p == bytes_) {
      used_ = false;
    } else {
      ::operator delete(p);
    }
  }

 private:
  alignas(std::max_align_t) unsigned char bytes_[Bytes];
  bool used_ = false;
};

// OpAllocator is how an operation finds its OpMemory.
template <typename T>
class OpAllocator {
 public:
  using value_type = T;
  explicit OpAllocator(OpMemory& memory) noexcept : memory_(&memory) {}
  template <typename U>
  OpAllocator(const OpAllocator<U>& other) noexcept
      : memory_(other.memory_) {}  // NOLINT: converting, as allocators are
  T* allocate(std::size_t n) { return static_cast<T*>(memory_->Allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { memory_->Deallocate(p); }
  friend bool operator==(const OpAllocator& a, const OpAllocator& b) noexcept {
    return a.memory_ == b.memory_;
  }

 private:
  template <typename U>
  friend class OpAllocator;
  OpMemory* memory_;
};

// InMemory binds a completion token (a coroutine's yield context) to memory.
template <typename Token>
auto InMemory(OpMemory& memory, Token&& token) {
  return boost::asio::bind_allocator(OpAllocator<void>(memory), std::forward<Token>(token));
}

}  // namespace vantrel::http
