#include "platform/http/detail/conn_table.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vantrel::http {
namespace {

using namespace std::chrono_literals;

// A socket pair per connection: the test sees a shutdown as end of file on the other end.
struct Pair {
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds.data()), 0); }
  ~Pair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  bool shutDown() const {
    char c;
    return ::read(fds[1], &c, 1) == 0;
  }
  std::array<int, 2> fds{};
};

TEST(ConnTable, ClosesTheLongestQuietFirstAndEachOnce) {
  ConnTable table(2);
  const auto t0 = ConnTable::Clock::now();
  std::vector<Pair> conns(4);
  const auto busy = table.Add(0, conns[0].fds[0], t0);
  const auto slowHeaders = table.Add(1, conns[1].fds[0], t0);
  const auto idleLater = table.Add(0, conns[2].fds[0], t0);
  const auto idleEarlier = table.Add(1, conns[3].fds[0], t0);
  table.Set(busy, Phase::Busy, t0);
  table.Moved(busy, t0);
  table.Set(idleEarlier, Phase::Idle, t0 + 100ms);
  table.Set(idleLater, Phase::Idle, t0 + 200ms);

  // Headers incomplete for half a second are not idle yet; the keep-alive ones are, oldest first.
  ASSERT_TRUE(table.CloseQuietest(t0 + 500ms));
  EXPECT_TRUE(conns[3].shutDown());
  EXPECT_FALSE(conns[2].shutDown());
  EXPECT_FALSE(conns[1].shutDown());
  // After a second the slow headers (since t0) are idle longer than the other keep-alive one.
  ASSERT_TRUE(table.CloseQuietest(t0 + 1500ms));
  EXPECT_TRUE(conns[1].shutDown());
  ASSERT_TRUE(table.CloseQuietest(t0 + 1500ms));
  EXPECT_TRUE(conns[2].shutDown());
  // A closing connection is not chosen again, nor revived by its owner; a request that moved
  // is not chosen within the stall window...
  table.Set(idleEarlier, Phase::Idle, t0 + 2s);
  EXPECT_FALSE(table.CloseQuietest(t0 + 9s));
  EXPECT_FALSE(conns[0].shutDown());
  // ...but once it has moved nothing for that long.
  ASSERT_TRUE(table.CloseQuietest(t0 + 10s));
  EXPECT_TRUE(conns[0].shutDown());

  // Their owners learn that they were closed to make room.
  for (const auto& h : {busy, slowHeaders, idleLater, idleEarlier}) {
    EXPECT_TRUE(table.Remove(h));
  }
  EXPECT_FALSE(table.CloseQuietest(t0 + 20s));
}

// Requests in progress: which one the cap closes first, as each has moved.
TEST(ConnTable, StalledRequestsGiveWayBeforeMovingOnes) {
  const auto t0 = ConnTable::Clock::now();
  const struct {
    const char* name;
    // Each connection: the request starts at begin; moved lists when it moved StallBytes.
    std::vector<std::pair<std::chrono::milliseconds, std::vector<std::chrono::milliseconds>>> conns;
    std::chrono::milliseconds at;
    int closed;  // index of the connection closed at `at`, -1 for none
    // When set, the first connection finishes its request at this time and begins another.
    std::chrono::milliseconds nextRequest = 0ms;
  } cases[] = {
      {"a request just begun is not stalled yet", {{0ms, {}}}, 200ms, -1},
      {"one that moved nothing for a moment is", {{0ms, {}}}, 250ms, 0},
      {"moving ones are left while one is stalled", {{0ms, {100ms, 5s}}, {3s, {}}}, 5500ms, 1},
      {"the one quiet longest goes first", {{0ms, {2s}}, {1s, {}}}, 12s, 1},
      {"the one quiet longest goes first, either kind", {{0ms, {500ms}}, {1s, {}}}, 12s, 0},
      // A request on a connection that moved a moment before keeps that progress.
      {"progress carries over into the next request", {{0ms, {4500ms}}}, 6s, -1, 4600ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnTable table(1);
    std::vector<Pair> pairs(c.conns.size());
    std::vector<ConnTable::Handle> handles;
    for (std::size_t i = 0; i < c.conns.size(); ++i) {
      handles.push_back(table.Add(0, pairs[i].fds[0], t0));
    }
    for (std::size_t i = 0; i < c.conns.size(); ++i) {
      const auto& [begin, moves] = c.conns[i];
      table.Set(handles[i], Phase::Busy, t0 + begin);
      for (const auto m : moves) {
        table.Moved(handles[i], t0 + m);
      }
    }
    if (c.nextRequest > 0ms) {
      table.Set(handles[0], Phase::Idle, t0 + c.nextRequest);
      table.Set(handles[0], Phase::Busy, t0 + c.nextRequest + 100ms);
    }
    EXPECT_EQ(table.CloseQuietest(t0 + c.at), c.closed >= 0);
    for (std::size_t i = 0; i < c.conns.size(); ++i) {
      EXPECT_EQ(pairs[i].shutDown(), static_cast<int>(i) == c.closed) << "connection " << i;
    }
    for (std::size_t i = 0; i < handles.size(); ++i) {
      EXPECT_EQ(table.Remove(handles[i]), static_cast<int>(i) == c.closed) << "connection " << i;
    }
  }
}

}  // namespace
}  // namespace vantrel::http
