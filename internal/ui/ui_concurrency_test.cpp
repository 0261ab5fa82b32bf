#include "internal/ui/handler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/auth/auth.hpp"
#include "internal/store/store.hpp"
#include "platform/http/recorder.hpp"
#include "platform/http/request.hpp"
#include "platform/log/log_capture_test.hpp"

// The server's handlers over one registry and one session manager, driven from many threads
// as the connections of a busy server would. Run under ThreadSanitizer (ctest -L concurrency on
// the TSan tree): pages are rendered from records after the registry's lock is released, so a
// record changed in place would show up there as a race.
namespace vantrel::ui {
namespace {

const std::vector<http::Request::Header> form = {{"Content-Type", "application/x-www-form-urlencoded"}};

std::string agentID(int n) { return "agent-" + std::to_string(n % 6); }

TEST(UIConcurrencyTest, ReportsChangesAndPageViewsRunTogether) {
  vantrel::testing::LogCapture logs;  // every line is still formatted and written, out of sight
  auto registry = store::Store::New();
  auto sessions = auth::Manager::New("kelpo", "kelpo");
  auto pages = Handler::New(*registry, *sessions);
  auto agents = api::Handler::New(*registry);
  auto token = sessions->Login("kelpo", "kelpo");
  ASSERT_TRUE(token.has_value());
  const std::vector<http::Request::Header> signedIn = {{"Cookie", "session_token=" + *token}};

  constexpr int ops = 300;
  std::atomic<int> faults = 0;
  auto check = [&](bool ok) { faults += ok ? 0 : 1; };
  auto page = [&](const http::Recorder& w) {
    const std::string& b = w.Body();
    check(w.Code() == 200 && b.starts_with("<!doctype html>") && b.ends_with("</html>\n") &&
          b.find("<i>") == std::string::npos);
  };

  // Host names carry markup, so a page that wrote a value unescaped would hold "<i>".
  std::vector<std::function<void(int)>> roles = {
      [&](int i) {  // agent reports
        auto r = http::NewRequest("POST", "/api/report?id=" + agentID(i), {},
                                  R"({"cpu_usage":12.5,"ram_usage":1,"ram_total":2,"hostname":"<i>h)" +
                                      std::to_string(i) + R"(</i>"})");
        http::Recorder w;
        agents->ReportStats(r, w);
        check(w.Code() == 200);
      },
      [&](int i) {  // renames and deletions
        auto r = http::NewRequest("POST", "/agents/x/hostname", form, "hostname=%3Ci%3Erenamed", "");
        r.SetPathValue("id", agentID(i));
        http::Recorder w;
        if (i % 4 == 0) {
          pages->DeleteAgent(r, w);
        } else {
          pages->UpdateAgentHostname(r, w);
        }
        check(w.Code() == 303 || w.Code() == 404);
      },
      [&](int i) {  // bulk removal
        if (i % 10 == 0) {
          auto r = http::NewRequest("POST", "/api/agents/remove-stale", form,
                                    "agent_ids=" + agentID(i) + "&agent_ids=" + agentID(i + 1));
          http::Recorder w;
          pages->RemoveStaleAgents(r, w);
          check(w.Code() == 303);
        }
      },
      [&](int) {  // dashboard
        auto r = http::NewRequest("GET", "/", signedIn);
        http::Recorder w;
        pages->Dashboard(r, w);
        page(w);
      },
      [&](int i) {  // detail page
        auto r = http::NewRequest("GET", "/agents/x", signedIn);
        r.SetPathValue("id", agentID(i));
        http::Recorder w;
        pages->AgentDetail(r, w);
        if (w.Code() != 404) {
          page(w);
        }
      },
      [&](int i) {  // JSON list and lookup
        auto r = http::NewRequest("GET", "/api/agents");
        http::Recorder w;
        agents->ListAgents(r, w);
        check(w.Code() == 200 && w.Body().starts_with("[") && w.Body().ends_with("]\n"));
        auto one = http::NewRequest("GET", "/api/agents/x");
        one.SetPathValue("id", agentID(i));
        http::Recorder w1;
        agents->GetAgent(one, w1);
        check(w1.Code() == 404 || (w1.Code() == 200 && w1.Body().ends_with("}\n")));
      },
      [&](int i) {  // another operator browser signing in and out
        auto in = http::NewRequest("POST", "/login", form,
                                   i % 3 ? "username=kelpo&password=kelpo" : "username=kelpo&password=no");
        http::Recorder w;
        pages->Login(in, w);
        auto cookie = w.Headers().Get("Set-Cookie");
        check(i % 3 ? w.Code() == 303 && cookie.has_value() : w.Code() == 200);
        if (w.Code() == 303 && cookie) {
          auto out = http::NewRequest("POST", "/logout",
                                      {{"Cookie", std::string(cookie->substr(0, cookie->find(';')))}});
          http::Recorder wo;
          pages->Logout(out, wo);
          check(wo.Code() == 303);
        }
      },
  };

  std::vector<std::thread> threads;
  for (int copy = 0; copy < 2; ++copy) {
    for (const auto& role : roles) {
      threads.emplace_back([&role] {
        for (int i = 0; i < ops; ++i) {
          role(i);
        }
      });
    }
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(faults, 0);
  EXPECT_TRUE(sessions->Validate(*token));
}

}  // namespace
}  // namespace vantrel::ui
