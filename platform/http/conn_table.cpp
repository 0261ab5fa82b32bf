#include "platform/http/detail/conn_table.hpp"

#include <sys/socket.h>

#include <optional>

#include "platform/http/limits.hpp"
#include "platform/sync/mutex.hpp"

namespace vantrel::http {

class ConnTable::Entry {
 public:
  Entry(int f, Clock::time_point t) : fd(f), since(t) {}
  int fd;
  Phase phase = Phase::Headers;
  bool closing = false;  // shut down by CloseQuietest: never chosen again
  // since: when it entered its phase, or for a request in progress its last progress (the
  // last StallBytes moved, or the start of the request when it has moved none lately).
  Clock::time_point since;
  Clock::time_point lastMoved = Clock::time_point::min();
  std::list<Entry>::iterator at;
};

// Each list holds its connections in the order of their since, so the front of a list has
// been quiet longest. Requests in progress are in two lists: those that moved StallBytes in
// the last StallWindow (stalled once StallWindow passes without more), and those that did not
// (stalled after StallGrace).
struct ConnTable::Shard {
  sync::Mutex mu;  // guards the lists and their entries
  std::list<Entry> idle GUARDED_BY(mu);
  std::list<Entry> headers GUARDED_BY(mu);
  std::list<Entry> starting GUARDED_BY(mu);
  std::list<Entry> moving GUARDED_BY(mu);
  std::list<Entry> closing GUARDED_BY(mu);

  std::list<Entry>& listOf(const Entry& e) REQUIRES(mu) {
    if (e.closing) {
      return closing;
    }
    switch (e.phase) {
      case Phase::Idle:
        return idle;
      case Phase::Headers:
        return headers;
      case Phase::Busy:
        return e.since == e.lastMoved ? moving : starting;
    }
    return closing;
  }

  // place moves e, whose since is set, into the list it belongs to, keeping that list's order.
  void place(Entry& e, std::list<Entry>& from) REQUIRES(mu) {
    std::list<Entry>& to = listOf(e);
    auto before = to.end();
    while (before != to.begin() && std::prev(before)->since > e.since) {
      --before;  // only a request that moved a moment before it began lands short of the end
    }
    to.splice(before, from, e.at);
  }

  // candidate is the entry of this shard quiet longest, if any counts as quiet.
  Entry* candidate(Clock::time_point now) REQUIRES(mu) {
    Entry* best = nullptr;
    const auto consider = [&](std::list<Entry>& list, Clock::duration after) {
      if (!list.empty() && list.front().since + after <= now &&
          (best == nullptr || list.front().since < best->since)) {
        best = &list.front();
      }
    };
    consider(idle, Clock::duration::zero());
    consider(headers, SlowHeaders);
    consider(starting, StallGrace);
    consider(moving, StallWindow);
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
  sync::MutexLock lock(s.mu);
  s.headers.emplace_back(fd, now);
  Entry& e = s.headers.back();
  e.at = std::prev(s.headers.end());
  return {shard % static_cast<unsigned>(shards_.size()), &e};
}

void ConnTable::Set(Handle h, Phase phase, Clock::time_point now) {
  Shard& s = *shards_[h.shard];
  sync::MutexLock lock(s.mu);
  Entry& e = *h.entry;
  if (e.closing || e.phase == phase) {
    return;
  }
  std::list<Entry>& from = s.listOf(e);
  e.phase = phase;
  // A request that begins while its connection is still moving keeps its last progress.
  e.since = phase == Phase::Busy && e.lastMoved + StallWindow > now ? e.lastMoved : now;
  s.place(e, from);
}

void ConnTable::Moved(Handle h, Clock::time_point now) {
  Shard& s = *shards_[h.shard];
  sync::MutexLock lock(s.mu);
  Entry& e = *h.entry;
  // The list it is in follows from lastMoved: taken before that changes.
  std::list<Entry>& from = s.listOf(e);
  e.lastMoved = now;
  if (e.closing || e.phase != Phase::Busy) {
    return;
  }
  e.since = now;
  s.place(e, from);
}

bool ConnTable::Remove(Handle h) {
  Shard& s = *shards_[h.shard];
  sync::MutexLock lock(s.mu);
  const bool closing = h.entry->closing;
  s.listOf(*h.entry).erase(h.entry->at);
  return closing;
}

bool ConnTable::CloseQuietest(Clock::time_point now) {
  std::optional<std::size_t> best;
  Clock::time_point bestSince = Clock::time_point::max();
  for (std::size_t i = 0; i < shards_.size(); ++i) {
    Shard& s = *shards_[i];
    sync::MutexLock lock(s.mu);
    if (const Entry* e = s.candidate(now); e != nullptr && e->since < bestSince) {
      best = i;
      bestSince = e->since;
    }
  }
  if (!best) {
    return false;
  }
  Shard& s = *shards_[*best];
  sync::MutexLock lock(s.mu);
  Entry* e = s.candidate(now);
  if (e == nullptr) {
    return false;  // it moved meanwhile; the caller looks again
  }
  std::list<Entry>& from = s.listOf(*e);
  e->closing = true;
  s.closing.splice(s.closing.end(), from, e->at);
  // Shut down, not closed: the owner closes it, after removing it from here under this lock,
  // so the descriptor number cannot belong to another socket yet.
  ::shutdown(e->fd, SHUT_RDWR);
  return true;
}

void ConnTable::ShutdownAll() {
  for (const auto& shard : shards_) {
    sync::MutexLock lock(shard->mu);
    for (const auto* list :
         {&shard->idle, &shard->headers, &shard->starting, &shard->moving, &shard->closing}) {
      for (const Entry& e : *list) {
        ::shutdown(e.fd, SHUT_RDWR);
      }
    }
  }
}

}  // namespace vantrel::http
