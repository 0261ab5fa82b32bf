#include "views/agent_detail/agent_detail.hpp"

#include <cstdio>
#include <string_view>
#include <utility>

#include "platform/timeutil/time.hpp"
#include "views/components/components.hpp"
#include "views/layout/layout.hpp"

namespace vantrel::views::agent_detail {

namespace {

constexpr std::string_view Header = R"(<a href="/" class="back-link">← Back to Dashboard</a>
<div style="display: flex; align-items: center; gap: 1rem; margin-bottom: 1rem;">
<h2 style="margin: 0;">)";
constexpr std::string_view HeaderBadge = "</h2>\n";

constexpr std::string_view CpuOpen = R"(
</div>
<!-- CPU Usage Card -->
<div class="grid" style="grid-template-columns: 1fr;">
<div class="card">
<div class="card-title">CPU Usage</div>
<div class="metric-value" style="font-size: 2rem; margin: 1rem 0;">)";
constexpr std::string_view CpuBar = R"(</div>
<div class="progress-bar">)";
constexpr std::string_view CpuUpdated = R"(</div>
<div style="margin-top: 1rem; font-size: 0.875rem; color: #94a3b8;">Last updated: )";

constexpr std::string_view UsageOpen = R"(</div>
</div>
</div>
<!-- Memory and Disk Usage Cards -->
<div class="grid" style="margin-top: 1.5rem;">
<div class="card">
<div class="card-title">Memory Usage</div>
)";
constexpr std::string_view UsageDisk = R"(</div>
<div class="card">
<div class="card-title">Disk Usage</div>
)";

constexpr std::string_view InfoOpen = R"(</div>
</div>
<!-- Agent Information and Settings -->
<div class="card" style="margin-top: 1.5rem;">
<div class="card-title">Agent Information</div>
<div class="metric-row">
<span class="metric-label">Agent ID</span> <span class="metric-value" style="font-family: monospace; font-size: 0.875rem;">)";
constexpr std::string_view InfoLastSeen = R"(</span>
</div>
<div class="metric-row">
<span class="metric-label">Last Seen</span> <span class="metric-value">)";

constexpr std::string_view SettingsOpen = R"(</span>
</div>
</div>
<!-- Hostname Settings -->
<div class="card" style="margin-top: 1.5rem;">
<div class="card-title">Settings</div>
<form method="POST" action="/agents/)";
constexpr std::string_view SettingsInput = R"(/hostname" style="display: flex; flex-direction: column; gap: 1rem;">
<div style="display: flex; flex-direction: column; gap: 0.5rem;">
<label for="hostname" style="font-size: 0.875rem; font-weight: 500; color: #cbd5e1;">Hostname</label> <input type="text" id="hostname" name="hostname" value=")";
constexpr std::string_view DangerOpen = R"(" required style="padding: 0.5rem 0.75rem; background-color: #1e293b; border: 1px solid #475569; border-radius: 0.375rem; color: #e2e8f0; font-size: 0.875rem;">
</div>
<button type="submit" class="btn btn-primary" style="align-self: flex-start;">Update Hostname</button>
</form>
</div>
<!-- Danger Zone -->
<div class="card" style="margin-top: 1.5rem; border-left: 3px solid #ef4444;">
<div class="card-title" style="color: #ef4444;">Danger Zone</div>
<p style="margin: 0 0 1rem 0; color: #94a3b8; font-size: 0.875rem;">Deleting this agent will remove all its data and history.</p>
<form method="POST" action="/api/agents/)";
constexpr std::string_view DangerClose = R"(/delete" style="margin: 0;" onsubmit="return confirm('Are you sure you want to remove this agent? This action cannot be undone.');">
<button type="submit" class="btn btn-danger">Delete Agent</button>
</form>
</div>
)";

constexpr std::string_view FillOpen = R"(<div class=")";
constexpr std::string_view FillStyle = R"(" style="width: )";
constexpr std::string_view FillClose = R"(%;"></div>)";

constexpr std::string_view BarRowOpen = R"(<div class="metric-row">
<span class="metric-label">)";
constexpr std::string_view BarRowValue = R"(</span> <span class="metric-value">)";
constexpr std::string_view BarTrack = R"(</span>
</div>
<div class="progress-bar">)";
constexpr std::string_view BarClose = "</div>\n";

void appendOneDecimal(std::string& out, double value) {
  char buf[400];  // room for any finite double in fixed notation
  const int n = std::snprintf(buf, sizeof buf, "%.1f", value);
  out.append(buf, static_cast<std::size_t>(n));
}

// writeFill writes the coloured part of a bar: level class from fraction, width from percent.
Status writeFill(html::Writer& w, double fraction, double percent) {
  if (auto st = w.Raw(FillOpen); !st) return st;
  if (auto st = w.Text(html::JoinClasses({"progress-fill", components::calcProgressClass(fraction)}));
      !st)
    return st;
  if (auto st = w.Raw(FillStyle); !st) return st;
  std::string width;
  appendOneDecimal(width, percent);
  if (auto st = w.Text(width); !st) return st;
  return w.Raw(FillClose);
}

Status writeUsageBar(html::Writer& w, std::string_view label, std::uint64_t used,
                     std::uint64_t total) {
  if (auto st = w.Raw(BarRowOpen); !st) return st;
  if (auto st = w.Text(label); !st) return st;
  if (auto st = w.Raw(BarRowValue); !st) return st;
  std::string figures;
  components::AppendUsage(figures, used, total);
  if (auto st = w.Text(figures); !st) return st;
  if (auto st = w.Raw(BarTrack); !st) return st;
  if (total > 0) {
    const double fraction = static_cast<double>(used) / static_cast<double>(total);
    if (auto st = writeFill(w, fraction, fraction * 100); !st) return st;
  }
  return w.Raw(BarClose);
}

// The clock is read once per render, so the badge and the relative time agree.
Status writeContent(html::Writer& w, const store::AgentStats& a) {
  const timeutil::Time now = timeutil::Time::Now();
  std::string scratch;
  if (auto st = w.Raw(Header); !st) return st;
  if (auto st = w.Text(a.Hostname); !st) return st;
  if (auto st = w.Raw(HeaderBadge); !st) return st;
  if (auto st = components::WriteAgentStatusBadge(w, components::IsAgentOnline(a.LastSeen, now));
      !st)
    return st;

  if (auto st = w.Raw(CpuOpen); !st) return st;
  components::AppendFormatPercent(scratch, a.CPUUsage);
  if (auto st = w.Text(scratch); !st) return st;
  if (auto st = w.Raw(CpuBar); !st) return st;
  if (auto st = writeFill(w, a.CPUUsage / 100, a.CPUUsage); !st) return st;
  if (auto st = w.Raw(CpuUpdated); !st) return st;
  scratch.clear();
  components::AppendFormatTime(scratch, a.LastSeen, now);
  if (auto st = w.Text(scratch); !st) return st;

  if (auto st = w.Raw(UsageOpen); !st) return st;
  if (auto st = writeUsageBar(w, "RAM", a.RAMUsage, a.RAMTotal); !st) return st;
  if (auto st = w.Raw(UsageDisk); !st) return st;
  if (auto st = writeUsageBar(w, "Disk", a.DiskUsage, a.DiskTotal); !st) return st;

  if (auto st = w.Raw(InfoOpen); !st) return st;
  if (auto st = w.Text(a.ID); !st) return st;
  if (auto st = w.Raw(InfoLastSeen); !st) return st;
  scratch.clear();
  timeutil::AppendDateTime(scratch, a.LastSeen);
  if (auto st = w.Text(scratch); !st) return st;

  if (auto st = w.Raw(SettingsOpen); !st) return st;
  if (auto st = components::WriteIDPathSegment(w, a.ID); !st) return st;
  if (auto st = w.Raw(SettingsInput); !st) return st;
  if (auto st = w.Text(a.Hostname); !st) return st;
  if (auto st = w.Raw(DangerOpen); !st) return st;
  if (auto st = components::WriteIDPathSegment(w, a.ID); !st) return st;
  return w.Raw(DangerClose);
}

}  // namespace

html::Component agentDetailContent(store::AgentRef agent) {
  return html::Component(
      [agent = std::move(agent)](html::Writer& w) { return writeContent(w, *agent); });
}

html::Component AgentDetail(store::AgentRef agent) {
  std::string title = agent->Hostname;
  return layout::BaseLayout(std::move(title), agentDetailContent(std::move(agent)));
}

html::Component UsageBar(std::string label, std::uint64_t used, std::uint64_t total) {
  return html::Component([label = std::move(label), used, total](html::Writer& w) {
    return writeUsageBar(w, label, used, total);
  });
}

}  // namespace vantrel::views::agent_detail
