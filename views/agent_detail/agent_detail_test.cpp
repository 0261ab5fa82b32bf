/*
 * Renders the agent page and the usage bar to text and compares pieces of the markup with expected
 * strings. All tests share one fixed instant and start from record(), changing only the fields
 * they are about, so that ages, badge and bar levels come out the same on every run. The last test
 * drives the page through writers of different buffer sizes and through one that fails, to check
 * that the output does not depend on buffering and that an error ends it.
 */
#include "views/agent_detail/agent_detail.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/html/render_testing.hpp"

namespace vantrel::views::agent_detail {
namespace {

using namespace std::chrono_literals;
using html::test::ContainsInOrder;
using html::test::Count;
using timeutil::Time;

// A power of two, so that 3 * GiB prints as exactly "3.00 GB" and quotients such as 3/4 are exact.
constexpr std::uint64_t GiB = 1ull << 30;
// The instant every page of these tests is judged at.
const Time now = Time::FromUnix(1'700'000'000'000'000'000, 0);

// The values are picked for what they show. Seen 20 seconds ago is past the 15-second online
// window but under a minute, so the page says both Offline and "Just now". Memory at 3/4 lies
// between 0.6 and 0.8 and gets the medium class; CPU at 45.678 and disk at 20/100 lie below and
// get none.
store::AgentStats record() {
  return store::AgentStats{"web-1", "web-1.local", 45.678,    3 * GiB,
                           4 * GiB, 20 * GiB,      100 * GiB, now.Add(-20s)};
}

// Renders the whole page, frame included. The record is copied into a shared const object, which
// the component keeps.
std::string render(store::AgentStats a) {
  return html::test::RenderText(AgentDetail(std::make_shared<const store::AgentStats>(a), now));
}

// The pieces are listed in page order, which ties repeated ones such as the card's opening div to
// their own section. The Last Seen piece stops before the date, which the next test checks.
TEST(AgentDetailTest, WholePageInOrder) {
  const std::string page = render(record());
  EXPECT_TRUE(ContainsInOrder(
      page,
      {
          R"(<noscript><meta http-equiv="refresh" content="5"></noscript>)",
          "<title>web-1.local - Vantrel</title>",
          R"(<div class="container">)",
          R"(<a href="/" class="back-link">← Back to Dashboard</a>)",
          R"(<div style="display: flex; align-items: center; gap: 1rem; margin-bottom: 1rem;">)",
          R"(<h2 style="margin: 0;">web-1.local</h2>)",
          R"(<span class="status-badge status-red" style="margin: 0;">Offline</span>)",
          "</div>",
          "<!-- CPU Usage Card -->",
          R"(<div class="grid" style="grid-template-columns: 1fr;">)",
          R"(<div class="card">)",
          R"(<div class="card-title">CPU Usage</div>)",
          R"(<div class="metric-value" style="font-size: 2rem; margin: 1rem 0;">45.7%</div>)",
          R"(<div class="progress-bar"><div class="progress-fill" style="width: 45.7%;"></div></div>)",
          R"(<div style="margin-top: 1rem; font-size: 0.875rem; color: #94a3b8;">Last updated: Just now</div>)",
          "<!-- Memory and Disk Usage Cards -->",
          R"(<div class="grid" style="margin-top: 1.5rem;">)",
          R"(<div class="card">)",
          R"(<div class="card-title">Memory Usage</div>)",
          R"(<div class="metric-row">)",
          R"(<span class="metric-label">RAM</span> <span class="metric-value">3.00 GB / 4.00 GB</span>)",
          R"(<div class="progress-bar"><div class="progress-fill progress-medium" style="width: 75.0%;"></div></div>)",
          R"(<div class="card">)",
          R"(<div class="card-title">Disk Usage</div>)",
          R"(<span class="metric-label">Disk</span> <span class="metric-value">20.00 GB / 100.00 GB</span>)",
          R"(<div class="progress-bar"><div class="progress-fill" style="width: 20.0%;"></div></div>)",
          "<!-- Agent Information and Settings -->",
          R"(<div class="card" style="margin-top: 1.5rem;">)",
          R"(<div class="card-title">Agent Information</div>)",
          R"(<div class="metric-row">)",
          R"(<span class="metric-label">Agent ID</span> <span class="metric-value" style="font-family: monospace; font-size: 0.875rem;">web-1</span>)",
          R"(<div class="metric-row">)",
          R"(<span class="metric-label">Last Seen</span> <span class="metric-value">)",
          "<!-- Hostname Settings -->",
          R"(<div class="card" style="margin-top: 1.5rem;">)",
          R"(<div class="card-title">Settings</div>)",
          R"(<form method="POST" action="/agents/web-1/hostname" style="display: flex; flex-direction: column; gap: 1rem;">)",
          R"(<div style="display: flex; flex-direction: column; gap: 0.5rem;">)",
          R"(<label for="hostname" style="font-size: 0.875rem; font-weight: 500; color: #cbd5e1;">Hostname</label> )",
          R"(<input type="text" id="hostname" name="hostname" value="web-1.local" required style="padding: 0.5rem 0.75rem; background-color: #1e293b; border: 1px solid #475569; border-radius: 0.375rem; color: #e2e8f0; font-size: 0.875rem;">)",
          "</div>",
          R"(<button type="submit" class="btn btn-primary" style="align-self: flex-start;">Update Hostname</button>)",
          "</form>",
          "<!-- Danger Zone -->",
          R"(<div class="card" style="margin-top: 1.5rem; border-left: 3px solid #ef4444;">)",
          R"(<div class="card-title" style="color: #ef4444;">Danger Zone</div>)",
          R"(<p style="margin: 0 0 1rem 0; color: #94a3b8; font-size: 0.875rem;">Deleting this agent will remove all its data and history.</p>)",
          R"(<form method="POST" action="/api/agents/web-1/delete" style="margin: 0;" onsubmit="return confirm('Are you sure you want to remove this agent? This action cannot be undone.');">)",
          R"(<button type="submit" class="btn btn-danger">Delete Agent</button>)",
          "</form>",
          "</div>",
          "</main>",
      }));
  // A search for expected pieces cannot notice extra markup, so what must be absent is counted:
  // the hostname input has neither a placeholder nor a length limit.
  EXPECT_EQ(Count(page, "placeholder"), 0u);
  EXPECT_EQ(Count(page, "maxlength"), 0u);
  EXPECT_EQ(Count(page, "<script"), 1u);  // the frame's reload only
}

// The absolute time uses the offset stored in the Time and not that of now, which is 0 here: 3600
// seconds move 22:13:20 to 23:13:20.
TEST(AgentDetailTest, LastSeenIsAbsoluteInItsZone) {
  store::AgentStats a = record();
  // 2023-11-14T22:13:20Z shown at +01:00
  a.LastSeen = Time::FromUnix(1'700'000'000'000'000'000, 3600);
  EXPECT_TRUE(
      ContainsInOrder(render(a), {R"(<span class="metric-label">Last Seen</span> <span class="metric-value">)"
                                  "2023-11-14 23:13:20</span>"}));
}

TEST(AgentDetailTest, CpuFillClassAndWidth) {
  struct Case {
    double cpu;
    std::string fill;
  };
  // Both limits are strict, so 80 gives 0.8 and stays medium, while 80.1 is already high. A load
  // of 120 shows that the width is not capped.
  const std::vector<Case> cases = {
      {45.678, R"(<div class="progress-fill" style="width: 45.7%;">)"},
      {0, R"(<div class="progress-fill" style="width: 0.0%;">)"},
      {65, R"(<div class="progress-fill progress-medium" style="width: 65.0%;">)"},
      {80, R"(<div class="progress-fill progress-medium" style="width: 80.0%;">)"},
      {80.1, R"(<div class="progress-fill progress-high" style="width: 80.1%;">)"},
      {120, R"(<div class="progress-fill progress-high" style="width: 120.0%;">)"},
  };
  for (const Case& c : cases) {
    store::AgentStats a = record();
    a.CPUUsage = c.cpu;
    // Renders the body alone, as the frame plays no part in the bar.
    const std::string body =
        html::test::RenderText(agentDetailContent(std::make_shared<const store::AgentStats>(a), now));
    // The texts on either side pin the fill to the CPU card; the memory bar further down has a
    // medium fill of its own and must not be taken for it.
    EXPECT_TRUE(ContainsInOrder(body, {"CPU Usage</div>", c.fill, "Last updated: "})) << c.cpu;
  }
}

TEST(UsageBarTest, FigureAndFill) {
  struct Case {
    std::uint64_t used, total;
    std::string figures, bar;
  };
  // A total of 0 leaves the track without a fill whether used is 0 or not, while the figures are
  // still written: 1536 / 1024 gives "1.50 KB / 0 B". Used above total is shown as it is, 5/4
  // giving 125.0% and the high class. 1 of 3 checks the rounding to one decimal, 33.3.
  const std::vector<Case> cases = {
      {3 * GiB, 4 * GiB, "3.00 GB / 4.00 GB",
       R"(<div class="progress-bar"><div class="progress-fill progress-medium" style="width: 75.0%;"></div></div>)"},
      {0, 0, "0 B / 0 B", R"(<div class="progress-bar"></div>)"},
      {1536, 0, "1.50 KB / 0 B", R"(<div class="progress-bar"></div>)"},
      {5 * GiB, 4 * GiB, "5.00 GB / 4.00 GB",
       R"(<div class="progress-bar"><div class="progress-fill progress-high" style="width: 125.0%;"></div></div>)"},
      {1, 3, "1 B / 3 B",
       R"(<div class="progress-bar"><div class="progress-fill" style="width: 33.3%;"></div></div>)"},
  };
  for (const Case& c : cases) {
    const std::string out = html::test::RenderText(UsageBar("RAM", c.used, c.total));
    // The closing div between figures and bar is part of the sequence, so the bar has to come
    // after the metric row and not inside it.
    EXPECT_TRUE(ContainsInOrder(
        out, {R"(<div class="metric-row">)",
              R"(<span class="metric-label">RAM</span> <span class="metric-value">)" + c.figures + "</span>",
              "</div>", c.bar}))
        << c.used << "/" << c.total;
  }
  // Counts the fill's class itself, so that a fill of whatever width would be caught.
  EXPECT_EQ(Count(html::test::RenderText(UsageBar("Disk", 7, 0)), "progress-fill"), 0u);
  EXPECT_TRUE(ContainsInOrder(html::test::RenderText(UsageBar("<RAM>", 0, 0)),
                              {R"(<span class="metric-label">&lt;RAM&gt;</span>)"}));
}

// The same string serves as ID and host name, so it reaches text, attribute values and form
// actions. In the actions, percent-escaping replaces the angle brackets, double quotes, spaces and
// slash but keeps & and ', which a path segment may hold bare; attribute escaping then turns these
// two into &amp; and &#39;.
TEST(AgentDetailTest, HostileNamesAreTextEverywhere) {
  const std::string hostile = R"(<b>"x" & 'y'</b>)";
  const std::string e = "&lt;b&gt;&#34;x&#34; &amp; &#39;y&#39;&lt;/b&gt;";
  // As a path segment: percent-escaped first, then escaped as an attribute value.
  const std::string segment = "%3Cb%3E%22x%22%20&amp;%20&#39;y&#39;%3C%2Fb%3E";
  store::AgentStats a = record();
  a.ID = hostile;
  a.Hostname = hostile;
  const std::string page = render(a);
  EXPECT_TRUE(ContainsInOrder(page, {
                                        "<title>" + e + " - Vantrel</title>",
                                        R"(<h2 style="margin: 0;">)" + e + "</h2>",
                                        R"(font-size: 0.875rem;">)" + e + "</span>",
                                        R"(action="/agents/)" + segment + R"(/hostname")",
                                        R"(name="hostname" value=")" + e + R"(" required)",
                                        R"(action="/api/agents/)" + segment + R"(/delete")",
                                    }));
  // The pieces above prove that the escaped forms are there; these two searches prove that no raw
  // copy is left anywhere else in the page.
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_EQ(page.find("\"x\""), std::string::npos);
}

TEST(AgentDetailTest, SameBytesThroughAnyBufferSizeAndStopsOnFailure) {
  const html::Component page = AgentDetail(std::make_shared<const store::AgentStats>(record()), now);
  // Rendering with a buffer of 1 MiB gives the bytes that the smaller buffers have to reproduce.
  const html::test::Rendered whole = html::test::Render(page, std::size_t{1} << 20);
  ASSERT_TRUE(whole.status);
  // Sizes 1 and 7 are shorter than a single tag, so the pieces do not fit the buffer whole.
  for (std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    EXPECT_EQ(html::test::Render(page, size).bytes, whole.bytes) << "buffer " << size;
  }

  // The sink fails on its second call only and would accept a third, so a final count of 2 shows
  // that nothing was sent after the failure. The page is far longer than the 256-byte buffer, so
  // the second call is sure to come.
  int calls = 0;
  html::Writer w(
      [&calls](std::string_view) -> Status {
        return ++calls == 2 ? Status(Fail("write: broken pipe")) : Status();
      },
      256);
  const Status st = page.Render(w);
  // The writer's error has to come back from Render with its message unchanged.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write: broken pipe");
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace vantrel::views::agent_detail
