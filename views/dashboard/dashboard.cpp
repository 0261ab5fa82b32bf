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

constexpr std::string_view StaleAlertStart = R"(<div class="alert alert-warning">
<strong>⚠️ )";
constexpr std::string_view StaleAlertEnd = R"( agent(s) haven't reported for 6+ months</strong>
<p style="margin-top: 0.5rem; font-size: 0.875rem;">These agents may be offline. You can remove them to keep your dashboard clean.</p>
</div>
)";

constexpr std::string_view NoAgents = R"(<div class="alert alert-info">
<strong>ℹ️ No agents connected</strong>
<p style="margin-top: 0.5rem; font-size: 0.875rem;">Start an agent to see its statistics appear here.</p>
</div>
)";

constexpr std::string_view AgentsTableStart = R"(<div class="card">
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
constexpr std::string_view AgentsTableEnd = R"(</tbody>
</table>
</div>
)";

// A row begins with the host cell and the flex box that holds the badge and the link.
constexpr std::string_view RowStart = R"(<tr>
<td><div style="display: flex; align-items: center; gap: 0.5rem;">)";
constexpr std::string_view AgentHrefStart = R"(<a href="/agents/)";
// The end of the link's href and of its start tag.
constexpr std::string_view HrefEnd = R"(">)";
// The end of the link and of its box, then a cell break.
constexpr std::string_view LinkEndCellBreak = R"(</a></div></td>
<td>)";
constexpr std::string_view CellBreak = "</td>\n<td>";
// A cell break into the timestamp cell.
constexpr std::string_view CellBreakTimestamp = R"(</td>
<td class="timestamp">)";
constexpr std::string_view RowEnd = "</td>\n</tr>\n";

// The stale card, up to its count in the title.
constexpr std::string_view StaleCardStart =
    R"(<div class="card" style="margin-top: 2rem; border-color: #d97706;">
<div class="card-title" style="color: #f59e0b;">Stale Agents ()";
// The end of the title, then the removal form and the head of its table.
constexpr std::string_view StaleTitleEndFormStart = R"html()</div>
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
constexpr std::string_view StaleRowCheckboxStart =
    R"(<tr>
<td><input type="checkbox" name="agent_ids" value=")";
// The end of the checkbox, then a cell break.
constexpr std::string_view CheckboxEndCellBreak = R"(" class="agent-checkbox"></td>
<td>)";
// The end of the table, the remove button, the end of the form and card, the select-all script.
constexpr std::string_view StaleCardEnd = R"(</tbody>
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
void writeRow(html::Writer& w, const store::AgentStats& r, const timeutil::Time& now,
              std::string& scratch) {
  w.Raw(RowStart);
  components::WriteAgentStatusBadge(w, components::IsAgentOnline(r.LastSeen, now));
  w.Raw(AgentHrefStart);
  components::WriteIDPathSegment(w, r.ID);
  w.Raw(HrefEnd);
  w.Text(r.Hostname);
  w.Raw(LinkEndCellBreak);

  scratch.clear();
  AppendFormatPercent(scratch, r.CPUUsage);
  w.Text(scratch);
  w.Raw(CellBreak);

  scratch.clear();
  AppendUsage(scratch, r.RAMUsage, r.RAMTotal);
  w.Text(scratch);
  w.Raw(CellBreak);

  scratch.clear();
  AppendUsage(scratch, r.DiskUsage, r.DiskTotal);
  w.Text(scratch);
  w.Raw(CellBreakTimestamp);

  scratch.clear();
  AppendFormatTime(scratch, r.LastSeen, now);
  w.Text(scratch);
  w.Raw(RowEnd);
}

void writeAlert(html::Writer& w, long long count) {
  if (count <= 0) return;
  w.Raw(StaleAlertStart);
  w.Text(std::to_string(count));
  w.Raw(StaleAlertEnd);
}

void writeStaleCard(html::Writer& w, const std::vector<store::AgentRef>& stale,
                    const timeutil::Time& now, std::string& scratch) {
  w.Raw(StaleCardStart);
  w.Text(std::to_string(stale.size()));
  w.Raw(StaleTitleEndFormStart);
  for (const store::AgentRef& a : stale) {
    if (w.Failed()) return;
    w.Raw(StaleRowCheckboxStart);
    w.Text(a->ID);
    w.Raw(CheckboxEndCellBreak);
    w.Text(a->Hostname);
    w.Raw(CellBreakTimestamp);
    scratch.clear();
    AppendFormatTime(scratch, a->LastSeen, now);
    w.Text(scratch);
    w.Raw(RowEnd);
  }
  w.Raw(StaleCardEnd);
}

// Every row of one page is judged at the same now. Row loops stop once the writer has failed:
// nothing more can reach the browser, so the rest is not formatted.
void writeContent(html::Writer& w, const Lists& lists, const timeutil::Time& now) {
  std::string scratch;
  w.Raw(Heading);
  writeAlert(w, static_cast<long long>(lists.staleAgents.size()));
  if (lists.agents.empty()) {
    w.Raw(NoAgents);
  } else {
    w.Raw(AgentsTableStart);
    // The records lie scattered on the heap: each row asks for the ones a few rows ahead,
    // the record first and then its host name, so the row itself rarely waits for memory.
    const std::vector<store::AgentRef>& agents = lists.agents;
    for (std::size_t i = 0; i < agents.size(); ++i) {
      if (w.Failed()) return;
      if (i + 8 < agents.size()) __builtin_prefetch(agents[i + 8].get());
      if (i + 4 < agents.size()) __builtin_prefetch(agents[i + 4]->Hostname.data());
      writeRow(w, *agents[i], now, scratch);
    }
    w.Raw(AgentsTableEnd);
  }
  if (lists.staleAgents.empty()) return;
  writeStaleCard(w, lists.staleAgents, now, scratch);
}

}  // namespace

html::Component dashboardContent(std::vector<store::AgentRef> agents,
                                 std::vector<store::AgentRef> staleAgents, timeutil::Time now) {
  auto lists = std::make_shared<const Lists>(Lists{std::move(agents), std::move(staleAgents)});
  return html::Component([lists, now](html::Writer& w) { writeContent(w, *lists, now); });
}

html::Component Dashboard(std::vector<store::AgentRef> agents,
                          std::vector<store::AgentRef> staleAgents, timeutil::Time now) {
  return layout::BaseLayout("Dashboard",
                            dashboardContent(std::move(agents), std::move(staleAgents), now));
}

html::Component AgentRow(std::string id, std::string hostname, double cpuUsage,
                         std::uint64_t ramUsage, std::uint64_t ramTotal, std::uint64_t diskUsage,
                         std::uint64_t diskTotal, timeutil::Time lastSeen, timeutil::Time now) {
  auto record = std::make_shared<const store::AgentStats>(
      store::AgentStats{std::move(id), std::move(hostname), cpuUsage, ramUsage, ramTotal,
                        diskUsage, diskTotal, lastSeen});
  return html::Component([record, now](html::Writer& w) {
    std::string scratch;
    writeRow(w, *record, now, scratch);
  });
}

html::Component StaleAgentAlert(int count) {
  return html::Component([count](html::Writer& w) { writeAlert(w, count); });
}

}  // namespace vantrel::views::dashboard
