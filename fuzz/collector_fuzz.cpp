// The collector's readings of the kernel files: input "STAT1\x01STAT2\x01MEMINFO" gives the
// "stat" file before and after the CPU window and the "meminfo" file.
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <string>

#include "fuzz/fuzz.hpp"
#include "internal/stats/collector.hpp"

using namespace vantrel;
using fuzz::Require;

namespace {

std::string dir;

void put(const char* name, std::string_view text) {
  std::ofstream(dir + "/" + name, std::ios::binary | std::ios::trunc)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  char pattern[] = "/tmp/vantrel-fuzz-collector-XXXXXX";
  Require(::mkdtemp(pattern) != nullptr, "scratch directory");
  dir = pattern;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [stat1, rest] = fuzz::Split(fuzz::Bytes(data, size), "\x01");
  auto [stat2, meminfo] = fuzz::Split(rest, "\x01");
  put("stat", stat1);
  put("meminfo", meminfo);
  const stats::detail::Env env{
      .KernelDir = [] { return dir; },
      .Wait = [stat2] { put("stat", stat2); },
      .DiskPath = "/",
  };
  const Result<stats::Stats> s = stats::detail::collect("host", env);
  if (s) {
    Require(std::isfinite(s->CPUUsage) && s->CPUUsage >= 0 && s->CPUUsage <= 100, "CPU share in 0..100");
    Require(s->RAMUsage <= s->RAMTotal, "memory in use within the total");
    Require(s->DiskUsage <= s->DiskTotal, "disk in use within the total");
    Require(s->Hostname == "host", "host name passed through");
  } else {
    Require(!s.error().Message().empty(), "failure names its cause");
  }
  return 0;
}
