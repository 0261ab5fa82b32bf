#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/timeutil/time.hpp"

namespace vantrel::timeutil {

// AppendDuration appends the compact form of d: "15s", "1m30s", "1h0m0s", "1.5s", "500ms",
// "1µs", "0s", "-2s"; the largest unit first, fractions only on the smallest unit written.
void AppendDuration(std::string& out, Duration d);
std::string FormatDuration(Duration d);
// PutDuration writes the same form at p, which has room for MaxDurationBytes, and returns its
// end: for a writer whose buffer is fixed, as it allocates nothing.
inline constexpr std::size_t MaxDurationBytes = 32;
char* PutDuration(char* p, Duration d);

// ParseDuration reads one or more decimal numbers, each with an optional fraction and a unit
// ("ns", "us", "µs", "μs", "ms", "s", "m", "h"), with an optional leading sign; "0" needs no
// unit. Returns nullopt for anything else and for values outside the int64 nanosecond range.
std::optional<Duration> ParseDuration(std::string_view text);

}  // namespace vantrel::timeutil
