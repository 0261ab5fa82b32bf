#include "views/dashboard/dashboard.hpp"

#include <memory>
#include <string_view>
#include <utility>

#include "views/components/components.hpp"
#include "views/layout/layout.hpp"

namespace vantrel::views::dashboard {

namespace {

using components::AppendUsage;
using components::AppendFormatPercent;
using components::AppendFormatTime;

constexpr std::string_view Heading =
    R"(<h2 style="margin-bottom: 1rem;">Agent Status Overview</h2>
)";

constexpr std::string_view AlertOpen = R"(<div class="alert alert-warning">
<strong>⚠️ )";
constexpr std::string_view AlertClose = R"( agent(s) haven't reported for 6+ months</strong>
<p style="margin-top: 0.5rem; font-size: 0.875rem;">These agents may be offline. You can remove them to keep your dashboard clean.</p>
</div>
)";

constexpr std::string_view NoAgents = R"(<div class="alert alert-info">
<strong>ℹ️ No agents connected</strong>
<p style="margin-top: 0.5rem; font-size: 0.875rem;">Start an agent to see its statistics appear here.</p>
</div>
)";

constexpr std::string_view AgentsOpen = R"(<div class="card">
<div class="card-title">Active Agents</div>
<table>
<thead>
<tr>
<th>Hostname</th>
<th>CPU Usage</th>
<th>Memory</th>
<th>Disk</th>
<th>Last Seen</th>
</tr>
</thead>
<tbody>
)";
constexpr std::string_view AgentsClose = R"(</tbody>
</table>
</div>
)";

constexpr std::string_view RowOpen = R"(<tr>
<td><div style="display: flex; align-items: center; gap: 0.5rem;">)";
constexpr std::string_view RowLink = R"(<a href="/agents/)";
constexpr std::string_view RowLinkEnd = R"(">)";
constexpr std::string_view RowCpu = R"(</a></div></td>
<td>)";
constexpr std::string_view RowCell = "</td>\n<td>";
constexpr std::string_view RowTime = R"(</td>
<td class="timestamp">)";
constexpr std::string_view RowClose = "</td>\n</tr>\n";

constexpr std::string_view StaleOpen =
    R"(<div class="card" style="margin-top: 2rem; border-color: #d97706;">
<div class="card-title" style="color: #f59e0b;">Stale Agents ()";
constexpr std::string_view StaleTable = R"html()</div>
<form method="POST" action="/api/agents/remove-stale" style="margin-top: 1rem;">
<table>
<thead>
<tr>
<th style="width: 30px;"><input type="checkbox" id="select-all" onchange="toggleAll(this)"></th>
<th>Hostname</th>
<th>Last Seen</th>
</tr>
</thead>
<tbody>
)html";
constexpr std::string_view StaleRowOpen =
    R"(<tr>
<td><input type="checkbox" name="agent_ids" value=")";
constexpr std::string_view StaleRowHost = R"(" class="agent-checkbox"></td>
<td>)";
constexpr std::string_view StaleClose = R"(</tbody>
</table>
<div class="btn-group">
<button type="submit" class="btn btn-danger" style="margin-top: 1rem;">Remove Selected</button>
</div>
</form>
</div>
<script>
function toggleAll(checkbox) {
  document.querySelectorAll('.agent-checkbox').forEach(function (box) {
    box.checked = checkbox.checked;
  });
}
</script>
)";

struct Lists {
  std::vector<store::AgentRef> agents;
  std::vector<store::AgentRef> staleAgents;
};

// writeRow formats into scratch, which the caller reuses from row to row.
Status writeRow(html::Writer& w, const store::AgentStats& r, const timeutil::Time& now,
                std::string& scratch) {
  if (auto st = w.Raw(RowOpen); !st) return st;
  if (auto st = components::WriteAgentStatusBadge(w, components::IsAgentOnline(r.LastSeen, now));
      !st)
    return st;
  if (auto st = w.Raw(RowLink); !st) return st;
  if (auto st = components::WriteIDPathSegment(w, r.ID); !st) return st;
  if (auto st = w.Raw(RowLinkEnd); !st) return st;
  if (auto st = w.Text(r.Hostname); !st) return st;
  if (auto st = w.Raw(RowCpu); !st) return st;

  scratch.clear();
  AppendFormatPercent(scratch, r.CPUUsage);
  if (auto st = w.Text(scratch); !st) return st;
  if (auto st = w.Raw(RowCell); !st) return st;

  scratch.clear();
  AppendUsage(scratch, r.RAMUsage, r.RAMTotal);
  if (auto st = w.Text(scratch); !st) return st;
  if (auto st = w.Raw(RowCell); !st) return st;

  scratch.clear();
  AppendUsage(scratch, r.DiskUsage, r.DiskTotal);
  if (auto st = w.Text(scratch); !st) return st;
  if (auto st = w.Raw(RowTime); !st) return st;

  scratch.clear();
  AppendFormatTime(scratch, r.LastSeen, now);
  if (auto st = w.Text(scratch); !st) return st;
  return w.Raw(RowClose);
}

Status writeAlert(html::Writer& w, long long count) {
  if (count <= 0) return {};
  if (auto st = w.Raw(AlertOpen); !st) return st;
  if (auto st = w.Text(std::to_string(count)); !st) return st;
  return w.Raw(AlertClose);
}

Status writeStaleCard(html::Writer& w, const std::vector<store::AgentRef>& stale,
                      const timeutil::Time& now, std::string& scratch) {
  if (auto st = w.Raw(StaleOpen); !st) return st;
  if (auto st = w.Text(std::to_string(stale.size())); !st) return st;
  if (auto st = w.Raw(StaleTable); !st) return st;
  for (const store::AgentRef& a : stale) {
    if (auto st = w.Raw(StaleRowOpen); !st) return st;
    if (auto st = w.Text(a->ID); !st) return st;
    if (auto st = w.Raw(StaleRowHost); !st) return st;
    if (auto st = w.Text(a->Hostname); !st) return st;
    if (auto st = w.Raw(RowTime); !st) return st;
    scratch.clear();
    AppendFormatTime(scratch, a->LastSeen, now);
    if (auto st = w.Text(scratch); !st) return st;
    if (auto st = w.Raw(RowClose); !st) return st;
  }
  return w.Raw(StaleClose);
}

// The clock is read once per render, so every row of one page is judged at the same moment.
Status writeContent(html::Writer& w, const Lists& lists) {
  const timeutil::Time now = timeutil::Time::Now();
  std::string scratch;
  if (auto st = w.Raw(Heading); !st) return st;
  if (auto st = writeAlert(w, static_cast<long long>(lists.staleAgents.size())); !st) return st;
  if (lists.agents.empty()) {
    if (auto st = w.Raw(NoAgents); !st) return st;
  } else {
    if (auto st = w.Raw(AgentsOpen); !st) return st;
    // The records lie scattered on the heap: each row asks for the ones a few rows ahead,
    // the record first and then its host name, so the row itself rarely waits for memory.
    const std::vector<store::AgentRef>& agents = lists.agents;
    for (std::size_t i = 0; i < agents.size(); ++i) {
      if (i + 8 < agents.size()) __builtin_prefetch(agents[i + 8].get());
      if (i + 4 < agents.size()) __builtin_prefetch(agents[i + 4]->Hostname.data());
      if (auto st = writeRow(w, *agents[i], now, scratch); !st) return st;
    }
    if (auto st = w.Raw(AgentsClose); !st) return st;
  }
  if (lists.staleAgents.empty()) return {};
  return writeStaleCard(w, lists.staleAgents, now, scratch);
}

}  // namespace

html::Component dashboardContent(std::vector<store::AgentRef> agents,
                                 std::vector<store::AgentRef> staleAgents) {
  auto lists = std::make_shared<const Lists>(Lists{std::move(agents), std::move(staleAgents)});
  return html::Component([lists](html::Writer& w) { return writeContent(w, *lists); });
}

html::Component Dashboard(std::vector<store::AgentRef> agents,
                          std::vector<store::AgentRef> staleAgents) {
  return layout::BaseLayout("Dashboard",
                            dashboardContent(std::move(agents), std::move(staleAgents)));
}

html::Component AgentRow(std::string id, std::string hostname, double cpuUsage,
                         std::uint64_t ramUsage, std::uint64_t ramTotal, std::uint64_t diskUsage,
                         std::uint64_t diskTotal, timeutil::Time lastSeen) {
  auto record = std::make_shared<const store::AgentStats>(
      store::AgentStats{std::move(id), std::move(hostname), cpuUsage, ramUsage, ramTotal,
                        diskUsage, diskTotal, lastSeen});
  return html::Component([record](html::Writer& w) {
    std::string scratch;
    return writeRow(w, *record, timeutil::Time::Now(), scratch);
  });
}

html::Component StaleAgentAlert(int count) {
  return html::Component([count](html::Writer& w) { return writeAlert(w, count); });
}

}  // namespace vantrel::views::dashboard
