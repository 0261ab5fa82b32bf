#include "platform/http/detail/conn_table.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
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

TEST(ConnTable, ClosesTheLongestIdleFirstAndEachOnce) {
  ConnTable table(2);
  const auto t0 = ConnTable::Clock::now();
  std::vector<Pair> conns(4);
  const auto busy = table.Add(0, conns[0].fds[0], t0);
  const auto slowHeaders = table.Add(1, conns[1].fds[0], t0);
  const auto idleLater = table.Add(0, conns[2].fds[0], t0);
  const auto idleEarlier = table.Add(1, conns[3].fds[0], t0);
  table.Set(busy, Phase::Busy, t0);
  table.Set(idleEarlier, Phase::Idle, t0 + 100ms);
  table.Set(idleLater, Phase::Idle, t0 + 200ms);

  // Headers incomplete for half a second are not idle yet; the keep-alive ones are, oldest first.
  ASSERT_TRUE(table.CloseIdlest(t0 + 500ms));
  EXPECT_TRUE(conns[3].shutDown());
  EXPECT_FALSE(conns[2].shutDown());
  EXPECT_FALSE(conns[1].shutDown());
  // After a second the slow headers (since t0) are idle longer than the other keep-alive one.
  ASSERT_TRUE(table.CloseIdlest(t0 + 1500ms));
  EXPECT_TRUE(conns[1].shutDown());
  ASSERT_TRUE(table.CloseIdlest(t0 + 1500ms));
  EXPECT_TRUE(conns[2].shutDown());
  // A closing connection is not chosen again, nor revived by its owner; a busy one never.
  table.Set(idleEarlier, Phase::Idle, t0 + 2s);
  EXPECT_FALSE(table.CloseIdlest(t0 + 10s));
  EXPECT_FALSE(conns[0].shutDown());

  for (const auto& h : {busy, slowHeaders, idleLater, idleEarlier}) {
    table.Remove(h);
  }
  EXPECT_FALSE(table.CloseIdlest(t0 + 10s));
}

}  // namespace
}  // namespace vantrel::http
