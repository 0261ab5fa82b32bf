// Report bodies: the Stats decoder and the report handler in front of the registry.
#include <cmath>
#include <string>

#include "fuzz/fuzz.hpp"
#include "internal/api/api.hpp"
#include "internal/stats/stats.hpp"
#include "internal/store/store.hpp"
#include "platform/http/recorder.hpp"
#include "platform/http/request.hpp"

using namespace vantrel;
using fuzz::Require;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::Bytes(data, size);
  const Result<stats::Stats> decoded = stats::Decode(body);
  if (decoded) {
    Require(std::isfinite(decoded->CPUUsage), "decoded CPU figure is finite");
    // What the decoder accepts, the encoder writes back as a report that decodes the same.
    const Result<std::string> encoded = stats::Encode(*decoded);
    Require(encoded.has_value(), "accepted report encodes");
    const Result<stats::Stats> again = stats::Decode(*encoded);
    Require(again.has_value(), "encoded report decodes");
    Require(again->CPUUsage == decoded->CPUUsage && again->RAMUsage == decoded->RAMUsage &&
                again->RAMTotal == decoded->RAMTotal && again->DiskUsage == decoded->DiskUsage &&
                again->DiskTotal == decoded->DiskTotal && again->Hostname == decoded->Hostname &&
                again->Timestamp.UnixNanos() == decoded->Timestamp.UnixNanos(),
            "report survives encode and decode");
  }

  // Through the handler: a rejected report leaves the stored record in place, untouched.
  auto registry = store::Store::New();
  stats::Stats before;
  before.Hostname = "before";
  before.RAMUsage = 7;
  Require(registry->UpdateAgent("a", before).has_value(), "the first report is stored");
  const store::AgentRef held = registry->GetAgent("a");
  auto api = api::Handler::New(*registry);
  auto r =
      http::NewRequest("POST", "/api/report?id=a", {{"Content-Type", "application/json"}}, std::string(body));
  http::Recorder w;
  api->ReportStats(r, w);
  const store::AgentRef after = registry->GetAgent("a");
  Require(after != nullptr, "record still present");
  Require(held->Hostname == "before" && held->RAMUsage == 7, "held record unchanged");
  // The handler also bounds the host name, which the decoder does not (U+FFFD for each bad byte
  // can triple a name's length).
  if (decoded && decoded->Hostname.size() <= store::MaxHostnameBytes) {
    Require(w.Code() == 200 && w.Body() == "{\"status\":\"ok\"}\n", "accepted report answers ok");
    Require(after != held && after->Hostname == decoded->Hostname && after->RAMUsage == decoded->RAMUsage &&
                after->CPUUsage == decoded->CPUUsage,
            "accepted report stored");
  } else {
    Require(w.Code() == 400 && w.Body() == "invalid request body\n", "rejected report answers 400");
    Require(after == held, "rejected report changes nothing");
  }
  return 0;
}
