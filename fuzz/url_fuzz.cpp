// The agent's server URL and report URL: normalizeURL and the escaping of the agent ID.
#include <string>

#include "cmd/agent/url.hpp"
#include "fuzz/fuzz.hpp"
#include "platform/http/values.hpp"

using namespace vantrel;
using fuzz::Require;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::Bytes(data, size);
  const std::string url = agent::normalizeURL(in);
  Require(url.find("://") != std::string::npos, "normalised URL has a scheme");
  if (in.find("://") == std::string_view::npos) {
    Require(url.starts_with("http://"), "a bare address is given http://");
  }
  Require(agent::normalizeURL(url) == url, "normalising is idempotent");

  // The agent ID travels in the report URL and comes back exactly through the server's decoder.
  const std::string report = agent::reportURL(url, in);
  const std::size_t q = report.rfind("?id=");
  Require(q != std::string::npos, "report URL carries the id");
  const http::Values query = http::ParseQuery(report.substr(q + 1));
  Require(query.Get("id") == in && query.GetAll("id").size() == 1, "agent ID round-trips through the query");
  return 0;
}
