#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/stats/stats.hpp"
#include "platform/error.hpp"
#include "platform/fd/fd.hpp"

namespace vantrel::stats {

namespace detail {
class KernelFiles;
}

// Collector takes one snapshot of the Linux host it runs on. Between calls it keeps only the
// descriptors of the procfs files it reads, so every reading is generated afresh by the
// kernel without a path walk and a buffer set up each time; every instance behaves alike, and
// concurrent calls are independent.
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
  Collector();

  std::shared_ptr<detail::KernelFiles> files_;
};

namespace detail {

// KernelFiles keeps procfs files open between readings: reopening /proc/stat costs the agent
// as much as generating its text, while a read from offset 0 of a kept descriptor generates
// it afresh. Files of other file systems (a copy under HOST_PROC, say) are never kept, so a
// replaced file is always seen. Holds at most MaxKept paths, the oldest given up first.
class KernelFiles {
 public:
  static constexpr std::size_t MaxKept = 4;

  // Find returns the descriptor kept for path, or -1. Keep takes file over when it is a
  // procfs file and returns its descriptor, else leaves it with the caller and returns -1.
  // Callers hold mu around both and around every read of a kept descriptor.
  int Find(const std::string& path) const;
  int Keep(const std::string& path, fd::UniqueFd& file);

  std::mutex mu;

 private:
  std::vector<std::pair<std::string, fd::UniqueFd>> kept_;
};

// Env is what a collection depends on from its surroundings; Collect uses the process's own.
struct Env {
  std::function<std::string()> KernelDir;  // consulted before each read of "stat"/"meminfo"
  std::function<void()> Wait;              // the CPU window, between the two "stat" samples
  std::string DiskPath;                    // the file system measured by statfs
  KernelFiles* Files = nullptr;            // descriptors kept between collections, if any
};

// ProcessEnv is HOST_PROC or "/proc", a one-second sleep and "/".
Env ProcessEnv();

[[nodiscard]] Result<Stats> collect(std::string_view hostname, const Env& env);

}  // namespace detail

}  // namespace vantrel::stats
