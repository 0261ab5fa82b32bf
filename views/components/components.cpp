#include "views/components/components.hpp"

#include <chrono>
#include <cinttypes>
#include <cstdio>

namespace vantrel::views::components {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = KiB * 1024;
constexpr std::uint64_t GiB = MiB * 1024;
constexpr std::uint64_t TiB = GiB * 1024;

constexpr timeutil::Duration OnlineWindow = seconds(15);

void appendScaled(std::string& out, std::uint64_t bytes, std::uint64_t unit, const char* name) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%.2f %s",
                              static_cast<double>(bytes) / static_cast<double>(unit), name);
  out.append(buf, static_cast<std::size_t>(n));
}

void appendCount(std::string& out, std::int64_t count, const char* suffix) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%" PRId64 " %s", count, suffix);
  out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

void AppendFormatBytes(std::string& out, std::uint64_t bytes) {
  if (bytes >= TiB) return appendScaled(out, bytes, TiB, "TB");
  if (bytes >= GiB) return appendScaled(out, bytes, GiB, "GB");
  if (bytes >= MiB) return appendScaled(out, bytes, MiB, "MB");
  if (bytes < KiB) {
    char buf[32];
    const int n = std::snprintf(buf, sizeof buf, "%" PRIu64 " B", bytes);
    out.append(buf, static_cast<std::size_t>(n));
    return;
  }
  appendScaled(out, bytes, KiB, "KB");
}

std::string FormatBytes(std::uint64_t bytes) {
  std::string out;
  AppendFormatBytes(out, bytes);
  return out;
}

void AppendFormatPercent(std::string& out, double percent) {
  // Wide enough for the largest finite double in fixed notation.
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%.1f%%", percent);
  out.append(buf, static_cast<std::size_t>(n));
}

std::string FormatPercent(double percent) {
  std::string out;
  AppendFormatPercent(out, percent);
  return out;
}

void AppendFormatTime(std::string& out, const timeutil::Time& t, const timeutil::Time& now) {
  if (t.IsZero()) {
    out.append("Never");
    return;
  }
  const timeutil::Duration elapsed = now.Sub(t);
  if (elapsed < minutes(1)) {
    out.append("Just now");
  } else if (elapsed < hours(1)) {
    appendCount(out, elapsed / minutes(1), "minutes ago");
  } else if (elapsed < hours(24)) {
    appendCount(out, elapsed / hours(1), "hours ago");
  } else if (elapsed < hours(24 * 30)) {
    appendCount(out, elapsed / hours(24), "days ago");
  } else {
    appendCount(out, elapsed / hours(24 * 30), "months ago");
  }
}

std::string FormatTime(const timeutil::Time& t, const timeutil::Time& now) {
  std::string out;
  AppendFormatTime(out, t, now);
  return out;
}

std::string FormatTime(const timeutil::Time& t) { return FormatTime(t, timeutil::Time::Now()); }

bool IsAgentOnline(const timeutil::Time& lastSeen, const timeutil::Time& now) {
  return now.Sub(lastSeen) < OnlineWindow;
}

bool IsAgentOnline(const timeutil::Time& lastSeen) {
  return IsAgentOnline(lastSeen, timeutil::Time::Now());
}

std::string_view calcProgressClass(double fraction) {
  if (fraction > 0.8) return "progress-high";
  if (fraction > 0.6) return "progress-medium";
  return "";
}

Status WriteAgentStatusBadge(html::Writer& w, bool online) {
  return w.Raw(online ? R"(<span class="status-badge status-green" style="margin: 0;">Online</span>)"
                      : R"(<span class="status-badge status-red" style="margin: 0;">Offline</span>)");
}

html::Component AgentStatusBadge(const timeutil::Time& lastSeen) {
  return html::Component([lastSeen](html::Writer& w) {
    return WriteAgentStatusBadge(w, IsAgentOnline(lastSeen));
  });
}

}  // namespace vantrel::views::components
