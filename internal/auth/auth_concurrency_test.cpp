#include "internal/auth/auth.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/recorder.hpp"
#include "platform/http/request.hpp"
#include "platform/log/log_capture_test.hpp"

// Run under ThreadSanitizer (ctest -L concurrency on the TSan tree).
namespace vantrel::auth {
namespace {

// Each thread signs in, checks its session through Validate and through the session check,
// signs out and checks that the session is gone, while a long-lived session must stay valid.
TEST(AuthConcurrencyTest, LoginsValidationsAndLogoutsDoNotInterfere) {
  vantrel::testing::LogCapture logs;  // every line is still formatted and written, out of sight
  auto m = Manager::New("kelpo", "secret");
  auto keeper = m->Login("kelpo", "secret");
  ASSERT_TRUE(keeper.has_value());

  http::Handler guarded = m->Middleware([](http::Request&, http::ResponseWriter& w) { w.WriteHeader(204); });
  constexpr int threads = 8;
  constexpr int rounds = 200;
  std::atomic<int> faults = 0;
  std::mutex tokensMu;
  std::set<std::string> tokens;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        if (i % 5 == 0) {
          faults += m->Login("kelpo", "wrong").has_value() ? 1 : 0;
        }
        auto token = m->Login("kelpo", "secret");
        if (!token) {
          ++faults;
          continue;
        }
        {
          std::lock_guard lock(tokensMu);
          faults += tokens.insert(*token).second ? 0 : 1;
        }
        auto r = http::NewRequest("GET", "/", {{"Cookie", "session_token=" + *token}});
        http::Recorder w;
        guarded(r, w);
        faults += (w.Code() == 204 && m->Validate(*token) && m->Validate(*keeper)) ? 0 : 1;
        if ((i + t) % 2 == 0) {
          m->Logout(*token);
          faults += m->Validate(*token) ? 1 : 0;
        }
      }
    });
  }
  for (std::thread& t : pool) {
    t.join();
  }
  EXPECT_EQ(faults, 0);
  EXPECT_EQ(tokens.size(), static_cast<std::size_t>(threads * rounds));
  EXPECT_TRUE(m->Validate(*keeper));
}

}  // namespace
}  // namespace vantrel::auth
