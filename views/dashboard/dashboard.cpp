/*
 * Builds the dashboard as components that own their data and write HTML only when rendered.
 * Dashboard puts the page frame around dashboardContent, whose component calls writeContent on
 * each render; that writes the alert, the agents table or the notice, and the stale card, in this
 * order. One now and one scratch string go down through the row writers, so ages on a page agree
 * and row text reuses the same buffer. AgentRow and StaleAgentAlert offer the row and the alert
 * alone, through the same writers as the page.
 */
#include "views/dashboard/dashboard.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/html/template.hpp"
#include "views/components/components.hpp"
#include "views/layout/layout.hpp"

namespace vantrel::views::dashboard {

namespace {

using components::AppendFormatPercent;
using components::AppendFormatTime;
using components::AppendUsage;
using html::Arg;

// The select-all box of the stale card ticks or clears every stale agent's box.
constexpr std::string_view selectAllScript = R"js(
function toggleAll(checkbox) {
  document.querySelectorAll('.agent-checkbox').forEach(function (box) {
    box.checked = checkbox.checked;
  });
}
)js";

struct Lists {
  std::vector<store::AgentRef> agents;
  std::vector<store::AgentRef> staleAgents;
};

// writeRow formats into scratch, which the caller reuses from row to row.
void writeRow(html::Writer& w, const store::AgentStats& r, const timeutil::Time& now, std::string& scratch) {
  const bool online = components::IsAgentOnline(r.LastSeen, now);
  // Slots marked html go out as they are, so bind them only to markup made here; the host name is
  // escaped, and the ID is percent-escaped first as it is a path segment.
  html::Write<R"(<tr>
<td><div style="display: flex; align-items: center; gap: 0.5rem;">{badge:html}<a href="/agents/{id:path}">{hostname}</a></div></td>
<td>{cpu}</td>
<td>{memory}</td>
<td>{disk}</td>
<td class="timestamp">{lastSeen}</td>
</tr>
)">(w, scratch, Arg<"badge">([online](html::Writer& out) { components::WriteAgentStatusBadge(out, online); }),
    Arg<"id">(r.ID), Arg<"hostname">(r.Hostname),
    Arg<"cpu">([&r](std::string& out) { AppendFormatPercent(out, r.CPUUsage); }),
    Arg<"memory">([&r](std::string& out) { AppendUsage(out, r.RAMUsage, r.RAMTotal); }),
    Arg<"disk">([&r](std::string& out) { AppendUsage(out, r.DiskUsage, r.DiskTotal); }),
    Arg<"lastSeen">([&](std::string& out) { AppendFormatTime(out, r.LastSeen, now); }));
}

void writeAlert(html::Writer& w, long long count) {
  if (count <= 0) return;
  html::Write<R"(<div class="alert alert-warning">
<strong>⚠️ {count} agent(s) haven't reported for 6+ months</strong>
<p style="margin-top: 0.5rem; font-size: 0.875rem;">These agents may be offline. You can remove them to keep your dashboard clean.</p>
</div>
)">(w, Arg<"count">(std::to_string(count)));
}

// Row loops stop once the writer has failed: nothing more can reach the browser, so the rest
// is not formatted.
void writeAgentsTable(html::Writer& w, const std::vector<store::AgentRef>& agents, const timeutil::Time& now,
                      std::string& scratch) {
  // The records lie scattered on the heap: each row asks for the ones a few rows ahead, the
  // record first and then its host name, so the row itself rarely waits for memory.
  const auto rows = [&](html::Writer& out) {
    for (std::size_t i = 0; i < agents.size(); ++i) {
      if (out.Failed()) return;
      // Record 12 is requested at row 4; at row 8 it should have arrived and is read for the
      // address of its host name, which is then ready for row 12. The bounds checks matter, since
      // both lines index the vector and the second reads the record.
      if (i + 8 < agents.size()) __builtin_prefetch(agents[i + 8].get());
      if (i + 4 < agents.size()) __builtin_prefetch(agents[i + 4]->Hostname.data());
      writeRow(out, *agents[i], now, scratch);
    }
  };
  // The rows use scratch while this template is being written, so it is not passed here.
  html::Write<R"(<div class="card">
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
{rows:html}</tbody>
</table>
</div>
)">(w, Arg<"rows">(rows));
}

// The form posts the ID of each ticked box as agent_ids; browsers leave unticked ones out. The
// class agent-checkbox is what toggleAll looks for, so the two must change together.
void writeStaleCard(html::Writer& w, const std::vector<store::AgentRef>& stale, const timeutil::Time& now,
                    std::string& scratch) {
  const auto rows = [&](html::Writer& out) {
    for (const store::AgentRef& a : stale) {
      if (out.Failed()) return;
      html::Write<R"(<tr>
<td><input type="checkbox" name="agent_ids" value="{id}" class="agent-checkbox"></td>
<td>{hostname}</td>
<td class="timestamp">{lastSeen}</td>
</tr>
)">(out, scratch, Arg<"id">(a->ID), Arg<"hostname">(a->Hostname),
          Arg<"lastSeen">([&](std::string& text) { AppendFormatTime(text, a->LastSeen, now); }));
    }
  };
  // The html delimiter is needed because toggleAll(this) followed by a quote would end a plain raw
  // string. The script is an html slot since escaping would spoil its quotes.
  html::Write<R"html(<div class="card" style="margin-top: 2rem; border-color: #d97706;">
<div class="card-title" style="color: #f59e0b;">Stale Agents ({count})</div>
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
{rows:html}</tbody>
</table>
<div class="btn-group">
<button type="submit" class="btn btn-danger" style="margin-top: 1rem;">Remove Selected</button>
</div>
</form>
</div>
<script>{selectAllScript:html}</script>
)html">(w, Arg<"count">(std::to_string(stale.size())), Arg<"rows">(rows),
        Arg<"selectAllScript">(selectAllScript));
}

// Every row of one page is judged at the same now.
void writeContent(html::Writer& w, const Lists& lists, const timeutil::Time& now) {
  std::string scratch;
  w.Raw(R"(<h2 style="margin-bottom: 1rem;">Agent Status Overview</h2>
)");
  writeAlert(w, static_cast<long long>(lists.staleAgents.size()));
  // Just the first list decides on the notice: with stale agents alone, the notice and the stale
  // card both appear.
  if (lists.agents.empty()) {
    w.Raw(R"(<div class="alert alert-info">
<strong>ℹ️ No agents connected</strong>
<p style="margin-top: 0.5rem; font-size: 0.875rem;">Start an agent to see its statistics appear here.</p>
</div>
)");
  } else {
    writeAgentsTable(w, lists.agents, now, scratch);
  }
  if (lists.staleAgents.empty()) return;
  writeStaleCard(w, lists.staleAgents, now, scratch);
}

}  // namespace

html::Component dashboardContent(std::vector<store::AgentRef> agents,
                                 std::vector<store::AgentRef> staleAgents, timeutil::Time now) {
  // The lists are moved in once and shared as const; the lambda keeps them alive for renders after
  // the caller's vectors are gone.
  auto lists = std::make_shared<const Lists>(Lists{std::move(agents), std::move(staleAgents)});
  return html::Component([lists, now](html::Writer& w) { writeContent(w, *lists, now); });
}

html::Component Dashboard(std::vector<store::AgentRef> agents, std::vector<store::AgentRef> staleAgents,
                          timeutil::Time now) {
  return layout::BaseLayout("Dashboard", dashboardContent(std::move(agents), std::move(staleAgents), now));
}

html::Component AgentRow(std::string id, std::string hostname, double cpuUsage, std::uint64_t ramUsage,
                         std::uint64_t ramTotal, std::uint64_t diskUsage, std::uint64_t diskTotal,
                         timeutil::Time lastSeen, timeutil::Time now) {
  // Wrapping the loose values in a record lets writeRow serve here too. The order must follow the
  // fields of AgentStats: the four byte counts share a type, so a swap would compile.
  auto record = std::make_shared<const store::AgentStats>(store::AgentStats{
      std::move(id), std::move(hostname), cpuUsage, ramUsage, ramTotal, diskUsage, diskTotal, lastSeen});
  return html::Component([record, now](html::Writer& w) {
    // Local to the render, so two renders share no buffer.
    std::string scratch;
    writeRow(w, *record, now, scratch);
  });
}

html::Component StaleAgentAlert(int count) {
  return html::Component([count](html::Writer& w) { writeAlert(w, count); });
}

}  // namespace vantrel::views::dashboard
