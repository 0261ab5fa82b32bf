/*
 * Checks the rendered dashboard as text: which parts appear, in what order, and how names are
 * escaped. The agent helper makes records whose age counts back from the fixed now; the tests pass
 * them to the components and look for fragments in the output, or for their absence. The fragments
 * need not touch, so a list of them fixes the order but leaves gaps open. The last two tests use
 * fullPage to check the writer's side: the same bytes at different buffer sizes, and no output
 * after a failed write.
 */
#include "views/dashboard/dashboard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/html/render_testing.hpp"

namespace vantrel::views::dashboard {
namespace {

using namespace std::chrono_literals;
using html::test::ContainsInOrder;
using html::test::Count;
using timeutil::Time;

constexpr auto day = std::chrono::hours(24);
// The instant every page of these tests is judged at.
const Time now = Time::FromUnix(1'700'000'000'000'000'000, 0);
// Holds the characters that HTML escaping changes (angle brackets, both quotes, ampersand) plus
// spaces and a slash, which matter in a path segment.
constexpr std::string_view hostile = R"(<b>"x" & 'y'</b>)";
constexpr std::string_view hostileEscaped = "&lt;b&gt;&#34;x&#34; &amp; &#39;y&#39;&lt;/b&gt;";
// The same ID as a path segment: percent-escaped first, then escaped as an attribute value.
constexpr std::string_view hostileSegment = "%3Cb%3E%22x%22%20&amp;%20&#39;y&#39;%3C%2Fb%3E";

// Totals are fixed at 4 GB of memory and 100 GB of disk, so the defaults read "12.3%", "3.00 GB /
// 4.00 GB" and "50.00 GB / 100.00 GB". A larger ago means an older report.
store::AgentRef agent(std::string id, std::string hostname, timeutil::Duration ago, double cpu = 12.34,
                      std::uint64_t ram = 3ull << 30, std::uint64_t disk = 50ull << 30) {
  return std::make_shared<const store::AgentStats>(store::AgentStats{
      std::move(id), std::move(hostname), cpu, ram, 4ull << 30, disk, 100ull << 30, now.Add(-ago)});
}

TEST(DashboardTest, EmptyRegistryShowsOnlyTheNotice) {
  const std::string page = html::test::RenderText(Dashboard({}, {}, now));
  EXPECT_TRUE(ContainsInOrder(
      page,
      {"<title>Dashboard - Vantrel</title>", R"(<div class="container">)",
       R"(<h2 style="margin-bottom: 1rem;">Agent Status Overview</h2>)", R"(<div class="alert alert-info">)",
       "<strong>ℹ️ No agents connected</strong>",
       R"(<p style="margin-top: 0.5rem; font-size: 0.875rem;">Start an agent to see its statistics appear here.</p>)",
       "</div>", "</main>"}));
  // The table, the warning, the form and the script belong to non-empty lists and must leave no
  // trace here.
  for (std::string_view absent : {"<table", R"(class="alert alert-warning")", "toggleAll", "Stale Agents",
                                  R"(action="/api/agents/remove-stale")"}) {
    EXPECT_EQ(Count(page, absent), 0u) << absent;
  }
}

TEST(DashboardTest, FreshAgentsGiveTheTableOnlyInListOrder) {
  // web-2 stands before db-1, so sorting by name would fail the test. At 20 s db-1 is past the 15
  // s limit for online but still under the minute that FormatTime calls "Just now".
  const std::string body = html::test::RenderText(dashboardContent(
      {agent("web-2", "web-2.local", 5s, 45.678), agent("db-1", "db-1.local", 20s)}, {}, now));
  EXPECT_TRUE(
      ContainsInOrder(body, {
                                R"(<h2 style="margin-bottom: 1rem;">Agent Status Overview</h2>)",
                                R"(<div class="card">)",
                                R"(<div class="card-title">Active Agents</div>)",
                                "<table>",
                                "<thead>",
                                "<tr>",
                                "<th>Hostname</th>",
                                "<th>CPU Usage</th>",
                                "<th>Memory</th>",
                                "<th>Disk</th>",
                                "<th>Last Seen</th>",
                                "</tr>",
                                "</thead>",
                                "<tbody>",
                                // reported 5 s ago
                                "<tr>",
                                "<td>",
                                R"(<div style="display: flex; align-items: center; gap: 0.5rem;">)",
                                R"(<span class="status-badge status-green" style="margin: 0;">Online</span>)",
                                R"(<a href="/agents/web-2">web-2.local</a>)",
                                "</div>",
                                "</td>",
                                "<td>45.7%</td>",
                                "<td>3.00 GB / 4.00 GB</td>",
                                "<td>50.00 GB / 100.00 GB</td>",
                                R"(<td class="timestamp">Just now</td>)",
                                "</tr>",
                                // reported 20 s ago: offline, yet still "Just now"
                                "<tr>",
                                R"(<span class="status-badge status-red" style="margin: 0;">Offline</span>)",
                                R"(<a href="/agents/db-1">db-1.local</a>)",
                                "<td>12.3%</td>",
                                R"(<td class="timestamp">Just now</td>)",
                                "</tr>",
                                "</tbody>",
                                "</table>",
                                "</div>",
                            }));
  for (std::string_view absent : {"alert", "<script", "Stale Agents"}) {
    EXPECT_EQ(Count(body, absent), 0u) << absent;
  }
}

TEST(DashboardTest, StaleAgentGetsWarningCardAndScript) {
  // 181 days are 181 / 30 = 6 months after truncation. The same record goes into both lists, so it
  // must show up in the table and again in the card.
  const store::AgentRef stale = agent("old-1", "old.local", 181 * day);
  const std::string body =
      html::test::RenderText(dashboardContent({agent("web", "web", 1s), stale}, {stale}, now));
  EXPECT_TRUE(ContainsInOrder(
      body,
      {
          "Agent Status Overview</h2>",
          R"(<div class="alert alert-warning">)",
          "<strong>⚠️ 1 agent(s) haven't reported for 6+ months</strong>",
          R"(<p style="margin-top: 0.5rem; font-size: 0.875rem;">These agents may be offline. You can remove them to keep your dashboard clean.</p>)",
          R"(<div class="card-title">Active Agents</div>)",
          R"(Offline</span><a href="/agents/old-1">old.local</a>)",
          R"(<td class="timestamp">6 months ago</td>)",
          "</table>",
          R"(<div class="card" style="margin-top: 2rem; border-color: #d97706;">)",
          R"(<div class="card-title" style="color: #f59e0b;">Stale Agents (1)</div>)",
          R"(<form method="POST" action="/api/agents/remove-stale" style="margin-top: 1rem;">)",
          "<table>",
          "<thead>",
          "<tr>",
          R"html(<th style="width: 30px;"><input type="checkbox" id="select-all" onchange="toggleAll(this)"></th>)html",
          "<th>Hostname</th>",
          "<th>Last Seen</th>",
          "</tr>",
          "</thead>",
          "<tbody>",
          "<tr>",
          R"(<td><input type="checkbox" name="agent_ids" value="old-1" class="agent-checkbox"></td>)",
          "<td>old.local</td>",
          R"(<td class="timestamp">6 months ago</td>)",
          "</tr>",
          "</tbody>",
          "</table>",
          R"(<div class="btn-group">)",
          R"(<button type="submit" class="btn btn-danger" style="margin-top: 1rem;">Remove Selected</button>)",
          "</div>",
          "</form>",
          "</div>",
          "<script>",
          "function toggleAll(checkbox)",
          "querySelectorAll('.agent-checkbox')",
          "checkbox.checked",
          "</script>",
      }));
  // One script and one checkbox named agent_ids: the fresh agent gets none, and the select-all box
  // carries no name, so it is not submitted.
  EXPECT_EQ(Count(body, "<script"), 1u);
  EXPECT_EQ(Count(body, R"(name="agent_ids")"), 1u);
  EXPECT_TRUE(body.ends_with("</script>\n"));
}

TEST(DashboardTest, HostileNamesAreTextEverywhere) {
  // One string serves as ID and host name and so passes through three contexts: a path segment in
  // the link, an attribute value in the checkbox, and plain cell text.
  const store::AgentRef a = agent(std::string(hostile), std::string(hostile), 200 * day);
  const std::string page = html::test::RenderText(Dashboard({a}, {a}, now));
  const std::string e(hostileEscaped);
  EXPECT_TRUE(
      ContainsInOrder(page, {
                                "<a href=\"/agents/" + std::string(hostileSegment) + "\">" + e + "</a>",
                                "value=\"" + e + "\" class=\"agent-checkbox\"",
                                "<td>" + e + "</td>",
                            }));
  // The raw forms must be missing from the whole page, not just from the places looked at above.
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_EQ(page.find("\"x\""), std::string::npos);
}

TEST(DashboardTest, ZeroFiguresStillFormat) {
  // Totals of zero are legal: used and total are printed side by side and never divided.
  auto zero = std::make_shared<const store::AgentStats>(store::AgentStats{"z", "z", 0, 0, 0, 0, 0, now});
  const std::string body = html::test::RenderText(dashboardContent({zero}, {}, now));
  EXPECT_TRUE(ContainsInOrder(body, {"<td>0.0%</td>", "<td>0 B / 0 B</td>", "<td>0 B / 0 B</td>"}));
}

TEST(AgentRowTest, OwnsItsFields) {
  // id and host die when the lambda returns, before the first render, so the row must hold copies
  // of its own.
  html::Component row = [] {
    std::string id = "a&b";
    std::string host = "h";
    return AgentRow(id, host, 99.95, 1536, 2048, 0, 1, now.Add(-3s), now);
  }();
  // The ampersand of the ID survives percent-escaping and is then escaped as part of the attribute
  // value.
  EXPECT_TRUE(ContainsInOrder(html::test::RenderText(row),
                              {"<tr>", "Online", R"(<a href="/agents/a&amp;b">h</a>)", "<td>100.0%</td>",
                               "<td>1.50 KB / 2.00 KB</td>", "<td>0 B / 1 B</td>", "Just now", "</tr>"}));
}

TEST(StaleAgentAlertTest, OnlyForAPositiveCount) {
  EXPECT_EQ(html::test::RenderText(StaleAgentAlert(0)), "");
  EXPECT_EQ(html::test::RenderText(StaleAgentAlert(-3)), "");
  EXPECT_TRUE(ContainsInOrder(html::test::RenderText(StaleAgentAlert(12)),
                              {R"(<div class="alert alert-warning">)",
                               "<strong>⚠️ 12 agent(s) haven't reported for 6+ months</strong>", "</div>"}));
}

// A full page with every kind of value in it, for the buffering and failure tests.
html::Component fullPage() {
  std::vector<store::AgentRef> all, stale;
  for (int i = 0; i < 30; ++i) {
    // Ages cycle through 0, 100 and 200 days, giving "Just now", "3 months ago" and "6 months
    // ago". Every third record, ten in all, also goes into stale as the same shared object.
    all.push_back(agent("agent-" + std::to_string(i), std::string(hostile), (i % 3) * 100 * day));
    if (i % 3 == 2) stale.push_back(all.back());
  }
  return Dashboard(all, stale, now);
}

TEST(DashboardTest, SameBytesThroughAnyBufferSize) {
  const html::Component page = fullPage();
  // A buffer of 1 MB holds the entire page, so it leaves in one chunk; this run is the reference
  // for the small buffers.
  const html::test::Rendered whole = html::test::Render(page, std::size_t{1} << 20);
  ASSERT_TRUE(whole.status);
  ASSERT_EQ(whole.chunkSizes.size(), 1u);
  // Small sizes cut the output at odd places, inside tags, entities and multi-byte characters,
  // which must not alter a byte.
  for (std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    const html::test::Rendered r = html::test::Render(page, size);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.bytes, whole.bytes) << "buffer " << size;
    // Each chunk but the last must be full. Writing i + 1 < size() avoids the wrap-around that
    // size() - 1 would give for an empty list.
    for (std::size_t i = 0; i + 1 < r.chunkSizes.size(); ++i) {
      ASSERT_EQ(r.chunkSizes[i], size) << "buffer " << size << ", chunk " << i;
    }
  }
}

TEST(DashboardTest, StopsAtTheFirstFailedWrite) {
  std::vector<std::string> chunks;
  html::Writer w(
      [&chunks](std::string_view chunk) -> Status {
        // The chunk is stored before the failure, so the failed second one counts too and
        // chunks.size() is the number of calls.
        chunks.emplace_back(chunk);
        if (chunks.size() == 2) return Fail("write tcp 127.0.0.1:8080: broken pipe");
        return {};
      },
      512);
  const Status st = fullPage().Render(w);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write tcp 127.0.0.1:8080: broken pipe");
  // The failure sticks: Flush reports it again without calling the sink, so the count stays at 2.
  EXPECT_FALSE(w.Flush());
  EXPECT_EQ(chunks.size(), 2u);
  // What went out is the page's first two chunks, unchanged.
  const std::string whole = html::test::RenderText(fullPage());
  // Two chunks of 512 bytes are the first 1024 of the page. Building it anew gives equal text, as
  // the records depend on nothing but constants.
  EXPECT_EQ(chunks[0] + chunks[1], whole.substr(0, 1024));
}

}  // namespace
}  // namespace vantrel::views::dashboard
