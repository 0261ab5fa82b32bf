#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/http/detail/connection.hpp"

namespace vantrel::http {

// ConnTable is the server's record of its open connections: each one's socket and what it has
// been doing since when, so that at the connection cap the one idle longest can be closed.
// Safe for concurrent use. It is split into shards, one per worker thread, so that the phase
// changes of a connection take a lock that only the cap's rare look-ups share.
class ConnTable {
 public:
  using Clock = std::chrono::steady_clock;
  // A connection with headers incomplete for longer than this counts as idle.
  static constexpr std::chrono::seconds SlowHeaders{1};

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
  void Remove(Handle h);

  // CloseIdlest shuts down the socket of the connection idle longest: a keep-alive connection
  // between requests, or one whose headers have been incomplete for more than SlowHeaders.
  // The connection stays in the table until its owner removes it; it is never chosen twice.
  // Returns false when no connection is idle.
  bool CloseIdlest(Clock::time_point now);
  // ShutdownAll shuts down every socket (they are closed by their owners).
  void ShutdownAll();

 private:
  struct Shard;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace vantrel::http
