#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace vantrel::http {

// Phase is what a connection is doing, as the server's connection cap sees it: Idle between
// requests of a keep-alive connection, Headers while a request's headers are incomplete (from
// the accept for a new connection), Busy while a request is in progress (its body, its turn,
// its handler, its answer).
enum class Phase { Idle, Headers, Busy };

// ConnTable is the server's record of its open connections: each one's socket, what it has
// been doing since when and when it last made progress, so that at the connection cap the one
// that has made no progress longest can be closed. Safe for concurrent use. It is split into
// shards, one per worker thread, so that the updates of a connection take a lock that only the
// cap's rare look-ups share.
class ConnTable {
 public:
  using Clock = std::chrono::steady_clock;

  class Entry;
  // Handle names one connection of the table; valid until Remove.
  struct Handle {
    unsigned shard = 0;
    Entry* entry = nullptr;
  };

  explicit ConnTable(unsigned shards);
  ~ConnTable();

  // Add records a connection in Phase::Headers since now.
  Handle Add(unsigned shard, int fd, Clock::time_point now);
  void Set(Handle h, Phase phase, Clock::time_point now);
  // Moved tells that the connection has moved another StallBytes, to or from its client.
  void Moved(Handle h, Clock::time_point now);
  // Remove forgets the connection; true when CloseQuietest had chosen it.
  bool Remove(Handle h);

  // CloseQuietest shuts down the socket of the connection that has made no progress longest
  // among those that count as quiet: keep-alive connections between requests; headers
  // incomplete for SlowHeaders; requests in progress that are stalled (less than StallBytes
  // moved in the last StallWindow, and in progress for StallGrace). A connection that moves is
  // never chosen. The connection stays in the table until its owner removes it; it is never
  // chosen twice. Returns false when no connection is quiet.
  bool CloseQuietest(Clock::time_point now);

  // ShutdownAll shuts down every socket (they are closed by their owners).
  void ShutdownAll();

 private:
  struct Shard;

  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace vantrel::http
