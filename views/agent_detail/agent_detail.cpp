/*
 * Renders one agent's page from a stored record and a fixed instant. The public functions only
 * capture their inputs in an html::Component; the body's markup is written when that component is
 * rendered. AgentDetail puts agentDetailContent inside the shared layout, and writeContent fills
 * one large template, using writeUsageBar for memory and disk and writeFill for every coloured
 * bar. One scratch string is created per rendering and passed down through the nested writes.
 */
#include "views/agent_detail/agent_detail.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "platform/html/template.hpp"
#include "platform/timeutil/time.hpp"
#include "views/components/components.hpp"
#include "views/layout/layout.hpp"

namespace vantrel::views::agent_detail {

namespace {

using components::AppendFormatPercent;
using components::AppendFormatTime;
using components::AppendUsage;
using html::Arg;

// writeFill writes the coloured part of a bar: level class from fraction, width from percent.
void writeFill(html::Writer& w, double fraction, double percent, std::string& scratch) {
  // calcProgressClass returns an empty string up to 0.6, and the join then leaves a plain
  // "progress-fill". Neither fraction nor percent is clamped: 1.25 and 125 give "progress-high"
  // and a width of 125.0%.
  const std::string level = html::JoinClasses({"progress-fill", components::calcProgressClass(fraction)});
  html::Write<R"(<div class="{level}" style="width: {width}%;"></div>)">(
      w, scratch, Arg<"level">(level),
      Arg<"width">([percent](std::string& out) { components::AppendOneDecimal(out, percent); }));
}

void writeUsageBar(html::Writer& w, std::string_view label, std::uint64_t used, std::uint64_t total,
                   std::string& scratch) {
  // label is written as escaped text, while the :html placeholder hands its callback the Writer so
  // that it can emit markup.
  html::Write<R"(<div class="metric-row">
<span class="metric-label">{label}</span> <span class="metric-value">{figures}</span>
</div>
<div class="progress-bar">{fill:html}</div>
)">(w, scratch, Arg<"label">(label), Arg<"figures">([&](std::string& out) { AppendUsage(out, used, total); }),
    Arg<"fill">([&](html::Writer& out) {
      // The track's div belongs to the template, so returning here leaves it empty. Without the
      // check, 0 / 0 would give NaN and 7 / 0 infinity as the width.
      if (total == 0) return;
      // Both counts become doubles before the division, as integers would give 0 whenever used is
      // below total. 3 GiB of 4 GiB gives 0.75, so "progress-medium" and 75.0%.
      const double fraction = static_cast<double>(used) / static_cast<double>(total);
      writeFill(out, fraction, fraction * 100, scratch);
    }));
}

// The badge and the relative time are judged at the same now.
void writeContent(html::Writer& w, const store::AgentStats& a, const timeutil::Time& now) {
  std::string scratch;
  // Online means seen less than 15 seconds ago, while the relative time says "Just now" for a full
  // minute. An agent seen 20 seconds ago therefore shows Offline next to "Just now".
  const bool online = components::IsAgentOnline(a.LastSeen, now);
  // The id appears both as text and, through :path, as a URL segment in the two form actions,
  // where it is percent-escaped before it is escaped as an attribute. CPUUsage is already a
  // percentage, so it is divided by 100 for the level class but passed unchanged as the width:
  // 45.678 gives 0.45678, no level class, and 45.7%.
  html::Write<R"html(<a href="/" class="back-link">← Back to Dashboard</a>
<div style="display: flex; align-items: center; gap: 1rem; margin-bottom: 1rem;">
<h2 style="margin: 0;">{hostname}</h2>
{badge:html}
</div>
<!-- CPU Usage Card -->
<div class="grid" style="grid-template-columns: 1fr;">
<div class="card">
<div class="card-title">CPU Usage</div>
<div class="metric-value" style="font-size: 2rem; margin: 1rem 0;">{cpu}</div>
<div class="progress-bar">{cpuFill:html}</div>
<div style="margin-top: 1rem; font-size: 0.875rem; color: #94a3b8;">Last updated: {updated}</div>
</div>
</div>
<!-- Memory and Disk Usage Cards -->
<div class="grid" style="margin-top: 1.5rem;">
<div class="card">
<div class="card-title">Memory Usage</div>
{memory:html}</div>
<div class="card">
<div class="card-title">Disk Usage</div>
{disk:html}</div>
</div>
<!-- Agent Information and Settings -->
<div class="card" style="margin-top: 1.5rem;">
<div class="card-title">Agent Information</div>
<div class="metric-row">
<span class="metric-label">Agent ID</span> <span class="metric-value" style="font-family: monospace; font-size: 0.875rem;">{id}</span>
</div>
<div class="metric-row">
<span class="metric-label">Last Seen</span> <span class="metric-value">{lastSeen}</span>
</div>
</div>
<!-- Hostname Settings -->
<div class="card" style="margin-top: 1.5rem;">
<div class="card-title">Settings</div>
<form method="POST" action="/agents/{id:path}/hostname" style="display: flex; flex-direction: column; gap: 1rem;">
<div style="display: flex; flex-direction: column; gap: 0.5rem;">
<label for="hostname" style="font-size: 0.875rem; font-weight: 500; color: #cbd5e1;">Hostname</label> <input type="text" id="hostname" name="hostname" value="{hostname}" required style="padding: 0.5rem 0.75rem; background-color: #1e293b; border: 1px solid #475569; border-radius: 0.375rem; color: #e2e8f0; font-size: 0.875rem;">
</div>
<button type="submit" class="btn btn-primary" style="align-self: flex-start;">Update Hostname</button>
</form>
</div>
<!-- Danger Zone -->
<div class="card" style="margin-top: 1.5rem; border-left: 3px solid #ef4444;">
<div class="card-title" style="color: #ef4444;">Danger Zone</div>
<p style="margin: 0 0 1rem 0; color: #94a3b8; font-size: 0.875rem;">Deleting this agent will remove all its data and history.</p>
<form method="POST" action="/api/agents/{id:path}/delete" style="margin: 0;" onsubmit="return confirm('Are you sure you want to remove this agent? This action cannot be undone.');">
<button type="submit" class="btn btn-danger">Delete Agent</button>
</form>
</div>
)html">(
      w, scratch, Arg<"hostname">(a.Hostname), Arg<"id">(a.ID),
      Arg<"badge">([online](html::Writer& out) { components::WriteAgentStatusBadge(out, online); }),
      Arg<"cpu">([&a](std::string& out) { AppendFormatPercent(out, a.CPUUsage); }),
      Arg<"cpuFill">([&](html::Writer& out) { writeFill(out, a.CPUUsage / 100, a.CPUUsage, scratch); }),
      Arg<"updated">([&](std::string& out) { AppendFormatTime(out, a.LastSeen, now); }),
      Arg<"memory">([&](html::Writer& out) { writeUsageBar(out, "RAM", a.RAMUsage, a.RAMTotal, scratch); }),
      Arg<"disk">([&](html::Writer& out) { writeUsageBar(out, "Disk", a.DiskUsage, a.DiskTotal, scratch); }),
      Arg<"lastSeen">([&a](std::string& out) { timeutil::AppendDateTime(out, a.LastSeen); }));
}

}  // namespace

html::Component agentDetailContent(store::AgentRef agent, timeutil::Time now) {
  // The closure owns its reference to the record and a copy of now, so a later rendering still
  // judges the agent at the captured instant. The reference is followed only on rendering.
  return html::Component([agent = std::move(agent), now](html::Writer& w) { writeContent(w, *agent, now); });
}

html::Component AgentDetail(store::AgentRef agent, timeutil::Time now) {
  // Copied out before agent is moved: arguments are evaluated in no fixed order, so reading the
  // name inside the call below could find agent already emptied.
  std::string title = agent->Hostname;
  return layout::BaseLayout(std::move(title), agentDetailContent(std::move(agent), now));
}

html::Component UsageBar(std::string label, std::uint64_t used, std::uint64_t total) {
  // The label is moved into the closure because the component outlives this call.
  return html::Component([label = std::move(label), used, total](html::Writer& w) {
    std::string scratch;
    writeUsageBar(w, label, used, total, scratch);
  });
}

}  // namespace vantrel::views::agent_detail
