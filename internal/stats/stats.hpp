#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/timeutil/time.hpp"

namespace vantrel::stats {

// Stats is one report of one agent, as the agent sends it and the server decodes it.
struct Stats {
  double CPUUsage = 0;          // "cpu_usage": busy share of the sampling window, 0 to 100
  std::uint64_t RAMUsage = 0;   // "ram_usage": bytes in use
  std::uint64_t RAMTotal = 0;   // "ram_total"
  std::uint64_t DiskUsage = 0;  // "disk_usage": bytes in use on "/"
  std::uint64_t DiskTotal = 0;  // "disk_total"
  timeutil::Time Timestamp;     // "timestamp": the agent's clock when the sample was complete
  std::string Hostname;         // "hostname"
};

// Encode writes the compact JSON object with the seven keys in field order. It fails only for
// a CPU figure that JSON cannot carry (NaN or infinite).
Result<std::string> Encode(const Stats& s);

// Decode reads the first JSON value of body as a report; text after it is not read.
//  - The value must be an object, or null (all fields zero).
//  - Keys match exactly, else ignoring letter case (Unicode simple folding); unknown keys are
//    ignored, a repeated key takes its last value, null leaves a field as it was.
//  - "cpu_usage": a number that fits a finite double; the four byte counts: unsigned integer
//    literals (no sign, fraction or exponent) up to 2^64-1; "timestamp": an RFC 3339 string;
//    "hostname": a string.
//  - Each byte of a string that is not valid UTF-8 reads as U+FFFD.
// Any syntax error, an empty body, a value of the wrong kind or nesting deeper than 128 levels
// (the report included; an ignored value may nest up to there) rejects the whole report, with
// an error naming the fault ("json: cannot decode \"1.5\" into ram_total (unsigned integer)").
// Pure function; safe from any thread.
Result<Stats> Decode(std::string_view body);

}  // namespace vantrel::stats
