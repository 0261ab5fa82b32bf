#include "platform/http/detail/budget.hpp"

#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantrel::http {
namespace {

TEST(Budget, WaitersAreServedInOrderAndHoldTheirPlace) {
  Budget budget(10);
  std::vector<std::string> granted;
  ASSERT_TRUE(budget.TryTake(10));
  const Budget::Ticket big = budget.Wait(5, [&] { granted.push_back("big"); });
  const Budget::Ticket small = budget.Wait(1, [&] { granted.push_back("small"); });
  budget.Give(4);
  // Four units are free, but nobody passes the one waiting first.
  EXPECT_TRUE(granted.empty());
  EXPECT_FALSE(budget.TryTake(1));
  budget.Give(1);  // 5 free: the first waiter takes them, none are left for the next
  EXPECT_EQ(granted, (std::vector<std::string>{"big"}));
  EXPECT_FALSE(budget.Cancel(big));  // granted already
  budget.Give(1);
  EXPECT_EQ(granted, (std::vector<std::string>{"big", "small"}));
  EXPECT_FALSE(budget.Cancel(small));
}

TEST(Budget, ACancelledWaiterLetsTheNextOneIn) {
  Budget budget(4);
  std::vector<std::string> granted;
  ASSERT_TRUE(budget.TryTake(3));
  const Budget::Ticket big = budget.Wait(4, [&] { granted.push_back("big"); });
  budget.Wait(1, [&] { granted.push_back("small"); });
  EXPECT_TRUE(granted.empty());
  EXPECT_TRUE(budget.Cancel(big));
  EXPECT_EQ(granted, (std::vector<std::string>{"small"}));
  // A request larger than the whole budget waits for all of it rather than forever.
  budget.Give(4);
  EXPECT_TRUE(budget.TryTake(100));
  EXPECT_FALSE(budget.TryTake(1));
}

// A grant that cannot be delivered (it throws, as a post short of memory does) passes its
// units on to the next waiter, and neither Give nor Wait throws for it.
TEST(Budget, AGrantThatThrowsPassesItsUnitsOn) {
  Budget budget(2);
  std::vector<std::string> granted;
  ASSERT_TRUE(budget.TryTake(2));
  budget.Wait(2, [] { throw std::bad_alloc(); });
  budget.Wait(2, [&] { granted.push_back("next"); });
  budget.Give(2);
  EXPECT_EQ(granted, (std::vector<std::string>{"next"}));
  budget.Give(2);
  budget.Wait(1, [] { throw std::bad_alloc(); });  // granted at once, on this thread
  EXPECT_TRUE(budget.TryTake(2));
}

}  // namespace
}  // namespace vantrel::http
