#include "platform/http/detail/conn_table.hpp"

#include <sys/socket.h>

#include <optional>

namespace vantrel::http {

class ConnTable::Entry {
 public:
  Entry(int f, Clock::time_point t) : fd(f), since(t) {}
  int fd;
  Phase phase = Phase::Headers;
  bool closing = false;  // shut down by CloseIdlest: stays among the busy ones
  Clock::time_point since;
  std::list<Entry>::iterator at;
};

// Each list holds its connections in the order they entered their phase, so the front of a
// list has been in that phase longest.
struct ConnTable::Shard {
  std::mutex mu;  // guards the lists and their entries
  std::list<Entry> idle;
  std::list<Entry> headers;
  std::list<Entry> busy;

  std::list<Entry>& listOf(const Entry& e) {
    if (e.closing) {
      return busy;
    }
    switch (e.phase) {
      case Phase::Idle:
        return idle;
      case Phase::Headers:
        return headers;
      case Phase::Busy:
        return busy;
    }
    return busy;
  }

  // candidate is the entry of this shard idle longest, if any counts as idle.
  Entry* candidate(Clock::time_point now) {
    Entry* best = idle.empty() ? nullptr : &idle.front();
    if (!headers.empty() && headers.front().since + SlowHeaders <= now &&
        (best == nullptr || headers.front().since < best->since)) {
      best = &headers.front();
    }
    return best;
  }
};

ConnTable::ConnTable(unsigned shards) {
  for (unsigned i = 0; i < std::max(1u, shards); ++i) {
    shards_.push_back(std::make_unique<Shard>());
  }
}

ConnTable::~ConnTable() = default;

ConnTable::Handle ConnTable::Add(unsigned shard, int fd, Clock::time_point now) {
  Shard& s = *shards_[shard % shards_.size()];
  std::lock_guard lock(s.mu);
  s.headers.emplace_back(fd, now);
  Entry& e = s.headers.back();
  e.at = std::prev(s.headers.end());
  return {shard % static_cast<unsigned>(shards_.size()), &e};
}

void ConnTable::Set(Handle h, Phase phase, Clock::time_point now) {
  Shard& s = *shards_[h.shard];
  std::lock_guard lock(s.mu);
  Entry& e = *h.entry;
  if (e.closing || e.phase == phase) {
    return;
  }
  std::list<Entry>& from = s.listOf(e);
  e.phase = phase;
  e.since = now;
  std::list<Entry>& to = s.listOf(e);
  to.splice(to.end(), from, e.at);
}

void ConnTable::Remove(Handle h) {
  Shard& s = *shards_[h.shard];
  std::lock_guard lock(s.mu);
  s.listOf(*h.entry).erase(h.entry->at);
}

bool ConnTable::CloseIdlest(Clock::time_point now) {
  std::optional<std::size_t> best;
  Clock::time_point bestSince = Clock::time_point::max();
  for (std::size_t i = 0; i < shards_.size(); ++i) {
    Shard& s = *shards_[i];
    std::lock_guard lock(s.mu);
    if (const Entry* e = s.candidate(now); e != nullptr && e->since < bestSince) {
      best = i;
      bestSince = e->since;
    }
  }
  if (!best) {
    return false;
  }
  Shard& s = *shards_[*best];
  std::lock_guard lock(s.mu);
  Entry* e = s.candidate(now);
  if (e == nullptr) {
    return false;  // it became busy meanwhile; the caller looks again
  }
  std::list<Entry>& from = s.listOf(*e);
  e->closing = true;
  s.busy.splice(s.busy.end(), from, e->at);
  // Shut down, not closed: the owner closes it, after removing it from here under this lock,
  // so the descriptor number cannot belong to another socket yet.
  ::shutdown(e->fd, SHUT_RDWR);
  return true;
}

void ConnTable::ShutdownAll() {
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard->mu);
    for (const auto* list : {&shard->idle, &shard->headers, &shard->busy}) {
      for (const Entry& e : *list) {
        ::shutdown(e.fd, SHUT_RDWR);
      }
    }
  }
}

}  // namespace vantrel::http
