#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/stats/stats.hpp"
#include "platform/error.hpp"

namespace vantrel::stats {

// Collector takes one snapshot of the Linux host it runs on. It keeps nothing between calls;
// every instance behaves alike, and concurrent calls are independent.
//
// The figures:
//  - CPUUsage: busy share of all CPUs over a one-second window, from the aggregate "cpu" line
//    of <kernel dir>/stat read before and after the window. iowait counts as idle; steal, irq
//    and softirq as busy; guest and guest_nice as neither. 0 when busy time did not grow, 100
//    when busy grew but total did not. An unreadable or unparsable line in both samples gives
//    0; a line that parses in one sample only fails the call.
//  - RAMTotal / RAMUsage: from <kernel dir>/meminfo, MemTotal and MemTotal − MemFree −
//    Buffers − Cached − SReclaimable (0 when those exceed MemTotal). An unreadable file gives
//    zeros; a value of one of those keys that is not an unsigned decimal fails the call.
//  - DiskTotal / DiskUsage: statfs("/"), f_blocks and f_blocks − f_bfree, times f_bsize.
//  - Timestamp: the local time after the three readings; Hostname: the argument.
// The kernel dir is $HOST_PROC when set and non-empty, else "/proc", looked up at every reading.
class Collector {
 public:
  static Collector New() { return Collector(); }

  // Collect blocks for the CPU window plus the readings. Readings run CPU, memory, disk; the
  // first failure is returned unchanged and no record is made.
  [[nodiscard]] Result<Stats> Collect(std::string_view hostname) const;

 private:
  Collector() = default;
};

namespace detail {

// Env is what a collection depends on from its surroundings; Collect uses the process's own.
struct Env {
  std::function<std::string()> KernelDir;  // consulted before each read of "stat"/"meminfo"
  std::function<void()> Wait;              // the CPU window, between the two "stat" samples
  std::string DiskPath;                    // the file system measured by statfs
};

// ProcessEnv is HOST_PROC or "/proc", a one-second sleep and "/".
Env ProcessEnv();

[[nodiscard]] Result<Stats> collect(std::string_view hostname, const Env& env);

}  // namespace detail

}  // namespace vantrel::stats
