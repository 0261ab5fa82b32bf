#pragma once

#include <string_view>

#include "internal/stats/collector.hpp"
#include "platform/httpclient/poster.hpp"

namespace vantrel::agent {

// reportStats runs one report cycle: takes a snapshot under the current host name (the agent ID
// when the name cannot be read), encodes it and posts it to reportURL(serverURL, agentID).
// Every outcome is told through the log, once; a failed cycle is not retried.
void reportStats(std::string_view agentID, std::string_view serverURL, const stats::Collector& collector,
                 httpclient::Poster& client);

}  // namespace vantrel::agent
