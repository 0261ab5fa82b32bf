#pragma once

#include <chrono>
#include <cstddef>

namespace vantrel::http {

// The limits every connection lives under. A peer that can reach the port may be hostile, so
// each thing a client can make the server hold (a descriptor, a coroutine stack, buffered
// bytes) is held only for a bounded time and up to a bounded size. The times are those of
// nginx's defaults, which clients on slow links have long been measured against.

// HeaderTimeout: a request's headers must be complete this long after its first byte (for the
// first request of a connection: after the connection was accepted).
inline constexpr std::chrono::seconds HeaderTimeout{60};
// BodyTimeout: a request's body must be complete this long after its headers; the drain of
// what a client still sends after an early answer is given as long.
inline constexpr std::chrono::seconds BodyTimeout{60};
// IdleTimeout: a keep-alive connection with no request in progress is closed after this long.
// Longer than an agent's 15 s interval, so an agent's connection carries report after report.
inline constexpr std::chrono::seconds IdleTimeout{75};
// SendTimeout: an answer whose client takes none of it for this long is abandoned.
inline constexpr std::chrono::seconds SendTimeout{60};

// HeaderBlockBytes bounds the request line and the header fields: more gets 431.
inline constexpr std::size_t HeaderBlockBytes = 64 * 1024;

// An open connection costs one descriptor and two memory mappings (its coroutine stack and the
// guard page below it).
inline constexpr std::size_t MappingsPerConnection = 2;

// Resources is what bounds the number of connections a process can hold.
struct Resources {
  std::size_t openFiles = 0;    // RLIMIT_NOFILE, soft
  std::size_t filesInUse = 0;   // descriptors open now
  std::size_t maxMappings = 0;  // vm.max_map_count
  std::size_t mappingsInUse = 0;
  unsigned threads = 1;  // worker threads still to start
};

// ConnectionLimitFor is the number of connections the resources allow, after a reserve of
// descriptors (listener, log, secret files, name lookups) and of mappings (worker stacks,
// allocator arenas, large allocations). Never below 1.
std::size_t ConnectionLimitFor(const Resources& r);

// RaiseFileLimit raises the soft open-file limit to the hard one and returns what the process
// may now hold; the numbers of the kernel files it cannot read are taken as Linux's defaults.
Resources RaiseFileLimit(unsigned threads);

}  // namespace vantrel::http
