#pragma once

#include <chrono>
#include <cstddef>

namespace vantrel::http {

// The limits every connection lives under. A peer that can reach the port may be hostile, so
// each thing a client can make the server hold (a descriptor, a handler stack, buffered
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

// HandlerStackBytes is the coroutine stack a request's handler runs on, lent for the request
// only; a guard page below it turns an overflow into a crash rather than a corrupted heap.
inline constexpr std::size_t HandlerStackBytes = 256 * 1024;
// The pool of handler stacks: HandlerStacksPerThread for each worker thread, so that every
// thread can run one handler while another waits on a write, plus HandlerStackReserve for
// answers that wait on slow clients. Stacks are made on first use and kept.
inline constexpr std::size_t HandlerStacksPerThread = 2;
inline constexpr std::size_t HandlerStackReserve = 64;
// TurnWait: a complete request waits this long for a handler stack, and a request body for
// room in BodyBudgetBytes, before it is answered 503 "server busy" with Retry-After: 1.
inline constexpr std::chrono::seconds TurnWait{1};
// BodyBudgetBytes bounds the request bodies being read and held, across all connections.
inline constexpr std::size_t BodyBudgetBytes = std::size_t{256} << 20;

// Answers of a pool (Server::Options::answerPool) stream the whole registry and hold a
// snapshot of it for as long as their client reads: each pool has AnswerTurnsPerThread turns
// for each request thread, one more request waits TurnWait for a turn, then is answered 503
// "server busy" with Retry-After: 1. Two per thread keep every long-answer thread rendering
// while as many answers wait on their clients. An answer of a pool that moves less than
// SlowAnswerBytes in a SlowAnswerWindow is dropped; a browser reading a page moves megabytes a
// second.
inline constexpr std::size_t AnswerTurnsPerThread = 2;
inline constexpr std::size_t SlowAnswerBytes = 64 * 1024;
inline constexpr std::chrono::seconds SlowAnswerWindow{10};

// At the connection cap, connections that make no progress give way first. A request in
// progress (body or answer) that has moved less than StallBytes in the last StallWindow is
// stalled; progress is bytes read from the client or accepted by the kernel for it.
inline constexpr std::size_t StallBytes = 16 * 1024;
inline constexpr std::chrono::seconds StallWindow{10};
// SlowHeaders: headers incomplete for this long count as idle. StallGrace: a request in
// progress that has moved nothing lately counts as stalled once it is this old, so a request
// just begun is not the one chosen, while a client that holds its request open gives way soon.
inline constexpr std::chrono::seconds SlowHeaders{1};
inline constexpr std::chrono::milliseconds StallGrace{250};

// Resources is what bounds the number of connections a process can hold: a waiting connection
// holds one descriptor and no memory mapping of its own.
struct Resources {
  std::size_t openFiles = 0;   // RLIMIT_NOFILE, soft
  std::size_t filesInUse = 0;  // descriptors open now
};

// FileReserve is how many descriptors beyond those open now the connections leave free: the
// listener, the log, secret files read at start, name lookups, the reactors' own.
inline constexpr std::size_t FileReserve = 64;

// ConnectionLimitFor is the number of connections the resources allow, after FileReserve
// descriptors. Never below 1.
std::size_t ConnectionLimitFor(const Resources& r);

// RaiseFileLimit raises the soft open-file limit to the hard one and returns what the process
// may now hold.
Resources RaiseFileLimit();

}  // namespace vantrel::http
