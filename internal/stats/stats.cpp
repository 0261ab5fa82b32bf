#include "internal/stats/stats.hpp"

#include "platform/json/writer.hpp"

// The decoder lives in decode.cpp, apart, so that the agent, which only encodes, links none of
// the JSON parser.

namespace vantrel::stats {

Result<std::string> Encode(const Stats& s) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("cpu_usage");
  w.Float(s.CPUUsage);
  w.Key("ram_usage");
  w.Uint(s.RAMUsage);
  w.Key("ram_total");
  w.Uint(s.RAMTotal);
  w.Key("disk_usage");
  w.Uint(s.DiskUsage);
  w.Key("disk_total");
  w.Uint(s.DiskTotal);
  w.Key("timestamp");
  w.Time(s.Timestamp);
  w.Key("hostname");
  w.String(s.Hostname);
  w.EndObject();
  if (Status ok = w.Finish(); !ok) {
    return Fail(ok.error());
  }
  return out;
}

}  // namespace vantrel::stats
