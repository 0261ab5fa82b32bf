#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/html/writer.hpp"
#include "platform/timeutil/time.hpp"

// Display rules of the pages: how figures read and when an agent counts as online. All of them
// are pure (a page passes in the one `now` it is judged at); safe on any thread.
namespace vantrel::views::components {

// FormatBytes reads a byte count in powers of 1024: "1023 B", "1.50 KB", "3.00 GB"; TB is the
// largest unit ("16777216.00 TB" for 2^64-1).
std::string FormatBytes(std::uint64_t bytes);
void AppendFormatBytes(std::string& out, std::uint64_t bytes);
// AppendUsage appends a used and a total figure the way both pages show them: "3.00 GB / 4.00 GB".
void AppendUsage(std::string& out, std::uint64_t used, std::uint64_t total);

// AppendOneDecimal appends value as "%.1f" prints it: rounded from the exact binary value,
// ties to even, "-0.0" for negative zero, "nan" and "inf" as printf spells them.
void AppendOneDecimal(std::string& out, double value);

// FormatPercent is "%.1f%%" of a percentage, unclamped: "45.7%", "150.0%".
std::string FormatPercent(double percent);
void AppendFormatPercent(std::string& out, double percent);

// FormatTime says how long ago t was: "Never" for the zero Time, "Just now" under a minute
// (a time in the future too), then "%d minutes ago", "%d hours ago", "%d days ago" below 30
// days and "%d months ago" in 30-day months; counts are truncated and have no singular form.
// Elapsed time is now.Sub(t), on the steady clock when both carry a reading.
std::string FormatTime(const timeutil::Time& t, const timeutil::Time& now);
void AppendFormatTime(std::string& out, const timeutil::Time& t, const timeutil::Time& now);

// IsAgentOnline holds when lastSeen is less than 15 s before now (strictly; the future counts).
bool IsAgentOnline(const timeutil::Time& lastSeen, const timeutil::Time& now);

// calcProgressClass is the level class of a bar filled to fraction (1 = full):
// "progress-high" above 0.8, "progress-medium" above 0.6, else "" (NaN included).
std::string_view calcProgressClass(double fraction);

// WriteAgentStatusBadge writes the online badge: a green "Online" or a red "Offline" pill
// (the page decides with IsAgentOnline at its own `now`).
void WriteAgentStatusBadge(html::Writer& w, bool online);

}  // namespace vantrel::views::components
