#include "views/agent_detail/agent_detail.hpp"

#include <string_view>
#include <utility>

#include "platform/timeutil/time.hpp"
#include "views/components/components.hpp"
#include "views/layout/layout.hpp"

namespace vantrel::views::agent_detail {

namespace {

// The back link, then the title row up to the host name.
constexpr std::string_view TitleStart = R"(<a href="/" class="back-link">← Back to Dashboard</a>
<div style="display: flex; align-items: center; gap: 1rem; margin-bottom: 1rem;">
<h2 style="margin: 0;">)";
constexpr std::string_view TitleEnd = "</h2>\n";

// The end of the title row, then the CPU card up to its figure.
constexpr std::string_view TitleRowEndCpuCardStart = R"(
</div>
<!-- CPU Usage Card -->
<div class="grid" style="grid-template-columns: 1fr;">
<div class="card">
<div class="card-title">CPU Usage</div>
<div class="metric-value" style="font-size: 2rem; margin: 1rem 0;">)";
constexpr std::string_view CpuFigureEndBarStart = R"(</div>
<div class="progress-bar">)";
constexpr std::string_view CpuBarEndUpdatedStart = R"(</div>
<div style="margin-top: 1rem; font-size: 0.875rem; color: #94a3b8;">Last updated: )";

// The end of the CPU card, then the usage grid and the memory card up to its bar.
constexpr std::string_view CpuCardEndMemoryCardStart = R"(</div>
</div>
</div>
<!-- Memory and Disk Usage Cards -->
<div class="grid" style="margin-top: 1.5rem;">
<div class="card">
<div class="card-title">Memory Usage</div>
)";
constexpr std::string_view MemoryCardEndDiskCardStart = R"(</div>
<div class="card">
<div class="card-title">Disk Usage</div>
)";

// The end of the usage grid, then the information card up to the agent ID.
constexpr std::string_view UsageEndInfoCardStart = R"(</div>
</div>
<!-- Agent Information and Settings -->
<div class="card" style="margin-top: 1.5rem;">
<div class="card-title">Agent Information</div>
<div class="metric-row">
<span class="metric-label">Agent ID</span> <span class="metric-value" style="font-family: monospace; font-size: 0.875rem;">)";
constexpr std::string_view IdEndLastSeenStart = R"(</span>
</div>
<div class="metric-row">
<span class="metric-label">Last Seen</span> <span class="metric-value">)";

// The end of the information card, then the rename form up to the ID in its action.
constexpr std::string_view InfoCardEndRenameFormStart = R"(</span>
</div>
</div>
<!-- Hostname Settings -->
<div class="card" style="margin-top: 1.5rem;">
<div class="card-title">Settings</div>
<form method="POST" action="/agents/)";
// The rest of the action, then the host name box up to its value.
constexpr std::string_view RenameActionEndInputStart = R"(/hostname" style="display: flex; flex-direction: column; gap: 1rem;">
<div style="display: flex; flex-direction: column; gap: 0.5rem;">
<label for="hostname" style="font-size: 0.875rem; font-weight: 500; color: #cbd5e1;">Hostname</label> <input type="text" id="hostname" name="hostname" value=")";
// The end of the box and of the rename card, then the danger card up to the ID in the
// delete form's action.
constexpr std::string_view InputEndDeleteFormStart = R"(" required style="padding: 0.5rem 0.75rem; background-color: #1e293b; border: 1px solid #475569; border-radius: 0.375rem; color: #e2e8f0; font-size: 0.875rem;">
</div>
<button type="submit" class="btn btn-primary" style="align-self: flex-start;">Update Hostname</button>
</form>
</div>
<!-- Danger Zone -->
<div class="card" style="margin-top: 1.5rem; border-left: 3px solid #ef4444;">
<div class="card-title" style="color: #ef4444;">Danger Zone</div>
<p style="margin: 0 0 1rem 0; color: #94a3b8; font-size: 0.875rem;">Deleting this agent will remove all its data and history.</p>
<form method="POST" action="/api/agents/)";
constexpr std::string_view DeleteActionEndCardEnd = R"(/delete" style="margin: 0;" onsubmit="return confirm('Are you sure you want to remove this agent? This action cannot be undone.');">
<button type="submit" class="btn btn-danger">Delete Agent</button>
</form>
</div>
)";

constexpr std::string_view FillClassStart = R"(<div class=")";
constexpr std::string_view FillClassEndWidthStart = R"(" style="width: )";
constexpr std::string_view FillWidthEnd = R"(%;"></div>)";

constexpr std::string_view BarLabelStart = R"(<div class="metric-row">
<span class="metric-label">)";
constexpr std::string_view BarLabelEndFiguresStart = R"(</span> <span class="metric-value">)";
constexpr std::string_view BarFiguresEndTrackStart = R"(</span>
</div>
<div class="progress-bar">)";
constexpr std::string_view BarTrackEnd = "</div>\n";

// writeFill writes the coloured part of a bar: level class from fraction, width from percent.
void writeFill(html::Writer& w, double fraction, double percent) {
  w.Raw(FillClassStart);
  w.Text(html::JoinClasses({"progress-fill", components::calcProgressClass(fraction)}));
  w.Raw(FillClassEndWidthStart);
  std::string width;
  components::AppendOneDecimal(width, percent);
  w.Text(width);
  w.Raw(FillWidthEnd);
}

void writeUsageBar(html::Writer& w, std::string_view label, std::uint64_t used,
                   std::uint64_t total) {
  w.Raw(BarLabelStart);
  w.Text(label);
  w.Raw(BarLabelEndFiguresStart);
  std::string figures;
  components::AppendUsage(figures, used, total);
  w.Text(figures);
  w.Raw(BarFiguresEndTrackStart);
  if (total > 0) {
    const double fraction = static_cast<double>(used) / static_cast<double>(total);
    writeFill(w, fraction, fraction * 100);
  }
  w.Raw(BarTrackEnd);
}

// The badge and the relative time are judged at the same now.
void writeContent(html::Writer& w, const store::AgentStats& a, const timeutil::Time& now) {
  std::string scratch;
  w.Raw(TitleStart);
  w.Text(a.Hostname);
  w.Raw(TitleEnd);
  components::WriteAgentStatusBadge(w, components::IsAgentOnline(a.LastSeen, now));

  w.Raw(TitleRowEndCpuCardStart);
  components::AppendFormatPercent(scratch, a.CPUUsage);
  w.Text(scratch);
  w.Raw(CpuFigureEndBarStart);
  writeFill(w, a.CPUUsage / 100, a.CPUUsage);
  w.Raw(CpuBarEndUpdatedStart);
  scratch.clear();
  components::AppendFormatTime(scratch, a.LastSeen, now);
  w.Text(scratch);

  w.Raw(CpuCardEndMemoryCardStart);
  writeUsageBar(w, "RAM", a.RAMUsage, a.RAMTotal);
  w.Raw(MemoryCardEndDiskCardStart);
  writeUsageBar(w, "Disk", a.DiskUsage, a.DiskTotal);

  w.Raw(UsageEndInfoCardStart);
  w.Text(a.ID);
  w.Raw(IdEndLastSeenStart);
  scratch.clear();
  timeutil::AppendDateTime(scratch, a.LastSeen);
  w.Text(scratch);

  w.Raw(InfoCardEndRenameFormStart);
  components::WriteIDPathSegment(w, a.ID);
  w.Raw(RenameActionEndInputStart);
  w.Text(a.Hostname);
  w.Raw(InputEndDeleteFormStart);
  components::WriteIDPathSegment(w, a.ID);
  w.Raw(DeleteActionEndCardEnd);
}

}  // namespace

html::Component agentDetailContent(store::AgentRef agent, timeutil::Time now) {
  return html::Component(
      [agent = std::move(agent), now](html::Writer& w) { writeContent(w, *agent, now); });
}

html::Component AgentDetail(store::AgentRef agent, timeutil::Time now) {
  std::string title = agent->Hostname;
  return layout::BaseLayout(std::move(title), agentDetailContent(std::move(agent), now));
}

html::Component UsageBar(std::string label, std::uint64_t used, std::uint64_t total) {
  return html::Component([label = std::move(label), used, total](html::Writer& w) {
    writeUsageBar(w, label, used, total);
  });
}

}  // namespace vantrel::views::agent_detail
