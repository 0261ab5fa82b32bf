#include "views/components/components.hpp"

#include <chrono>

#include "platform/strconv/strconv.hpp"
#include "platform/text/text.hpp"

namespace vantrel::views::components {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = KiB * 1024;
constexpr std::uint64_t GiB = MiB * 1024;
constexpr std::uint64_t TiB = GiB * 1024;

constexpr timeutil::Duration onlineWindow = seconds(15);

// appendScaled writes bytes / 2^shift the way "%.2f" prints that double. Below 2^53 the
// count is an exact double and dividing it by a power of two stays exact, so the figure is
// rounded straight from the integers by text::PutFixedBinary and appended with its space in one
// go (every row formats four of these; through the double and AppendFixed a figure costs 40 %
// more); larger counts go through the double, which rounds them first.
void appendScaled(std::string& out, std::uint64_t bytes, int shift, std::string_view name) {
  if (bytes < (std::uint64_t{1} << 53)) {
    char figure[text::MaxFixedBinaryBytes + 1];
    char* end = text::PutFixedBinary(figure, bytes, shift, 2);
    *end++ = ' ';
    out.append(figure, static_cast<std::size_t>(end - figure));
  } else {
    text::AppendFixed(out, static_cast<double>(bytes) / static_cast<double>(std::uint64_t{1} << shift), 2);
    out.push_back(' ');
  }
  out.append(name);
}

void appendCount(std::string& out, std::int64_t count, std::string_view suffix) {
  strconv::AppendInt(out, count);
  out.push_back(' ');
  out.append(suffix);
}

}  // namespace

void AppendFormatBytes(std::string& out, std::uint64_t bytes) {
  if (bytes >= TiB) return appendScaled(out, bytes, 40, "TB");
  if (bytes >= GiB) return appendScaled(out, bytes, 30, "GB");
  if (bytes >= MiB) return appendScaled(out, bytes, 20, "MB");
  if (bytes < KiB) {
    strconv::AppendInt(out, bytes);
    out.append(" B");
    return;
  }
  appendScaled(out, bytes, 10, "KB");
}

void AppendUsage(std::string& out, std::uint64_t used, std::uint64_t total) {
  AppendFormatBytes(out, used);
  out.append(" / ");
  AppendFormatBytes(out, total);
}

std::string FormatBytes(std::uint64_t bytes) {
  std::string out;
  AppendFormatBytes(out, bytes);
  return out;
}

void AppendOneDecimal(std::string& out, double value) { text::AppendFixed(out, value, 1); }

void AppendFormatPercent(std::string& out, double percent) {
  AppendOneDecimal(out, percent);
  out.push_back('%');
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

bool IsAgentOnline(const timeutil::Time& lastSeen, const timeutil::Time& now) {
  return now.Sub(lastSeen) < onlineWindow;
}

std::string_view calcProgressClass(double fraction) {
  if (fraction > 0.8) return "progress-high";
  if (fraction > 0.6) return "progress-medium";
  return "";
}

void WriteAgentStatusBadge(html::Writer& w, bool online) {
  w.Raw(online ? R"(<span class="status-badge status-green" style="margin: 0;">Online</span>)"
               : R"(<span class="status-badge status-red" style="margin: 0;">Offline</span>)");
}

}  // namespace vantrel::views::components
