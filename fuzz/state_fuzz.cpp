// The registry's file: whole files through the loader, and every line through the line
// decoders, as a corrupt or hand-edited file would reach them.
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <string>

#include "fuzz/fuzz.hpp"
#include "internal/state/state.hpp"
#include "platform/fd/fd.hpp"

using namespace vantrel;
using fuzz::Require;

namespace {

bool same(const store::AgentStats& a, const store::AgentStats& b) {
  return a.ID == b.ID && a.Hostname == b.Hostname &&
         std::bit_cast<std::uint64_t>(a.CPUUsage) == std::bit_cast<std::uint64_t>(b.CPUUsage) &&
         a.RAMUsage == b.RAMUsage && a.RAMTotal == b.RAMTotal && a.DiskUsage == b.DiskUsage &&
         a.DiskTotal == b.DiskTotal && a.LastSeen.IsZero() == b.LastSeen.IsZero() &&
         a.LastSeen.UnixNanos() == b.LastSeen.UnixNanos() &&
         a.LastSeen.OffsetSeconds() == b.LastSeen.OffsetSeconds();
}

// A record the decoder accepts is within the registry's bounds, and its line as the writer
// puts it decodes to the same record.
void checkRecord(const store::AgentStats& a) {
  Require(!a.ID.empty() && a.ID.size() <= store::MaxIDBytes, "ID within bounds");
  Require(a.Hostname.size() <= store::MaxHostnameBytes, "host name within bounds");
  Require(std::isfinite(a.CPUUsage), "CPU figure finite");
  std::string line;
  state::AppendRecord(line, a);
  Require(line.size() <= state::MaxLineBytes + 1 && line.back() == '\n', "written line within bounds");
  line.pop_back();
  const Result<store::AgentStats> again = state::DecodeRecord(line);
  Require(again.has_value() && same(*again, a), "record survives write and read");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Bytes(data, size);
  // Every line on its own.
  std::string_view rest = text;
  for (bool first = true; !rest.empty(); first = false) {
    auto [line, after] = fuzz::Split(rest, "\n");
    rest = after;
    if (first) {
      const Result<state::Header> h = state::DecodeHeader(line);
      if (h) Require(h->Version == state::Version, "only this version is read whole");
    }
    if (const Result<store::AgentStats> r = state::DecodeRecord(line)) checkRecord(*r);
  }
  // The whole input as a file.
  const fd::UniqueFd file(::memfd_create("state", 0));
  Require(file.valid() && fd::WriteAll(file.get(), text), "memfd");
  const Result<std::optional<state::Loaded>> loaded =
      state::Load("/proc/self/fd/" + std::to_string(file.get()), 2);
  if (loaded) {
    Require(loaded->has_value(), "an open file is there");
    Require((*loaded)->Agents.size() <= 2, "no more than maxAgents kept");
    for (const store::AgentRef& a : (*loaded)->Agents) checkRecord(*a);
  }
  return 0;
}
