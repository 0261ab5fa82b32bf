#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/store/store.hpp"
#include "platform/html/component.hpp"
#include "platform/timeutil/time.hpp"

// The dashboard: every agent in a table, a warning and a removal form for the stale ones.
// Components keep the records they are given (which never change) and judge every agent at the
// one `now` they are given, the instant of the request. Entries of the lists must not be null.
// Rendering returns the first failure of the writer and writes nothing after it.
namespace vantrel::views::dashboard {

// Dashboard is the whole page: BaseLayout titled "Dashboard" around dashboardContent.
html::Component Dashboard(std::vector<store::AgentRef> agents, std::vector<store::AgentRef> staleAgents,
                          timeutil::Time now);

// dashboardContent is the page body: heading, stale warning, the agents table (or the "no
// agents" notice) and, when staleAgents is not empty, the stale card with its select-all
// script. Both lists are shown in the order given.
html::Component dashboardContent(std::vector<store::AgentRef> agents,
                                 std::vector<store::AgentRef> staleAgents, timeutil::Time now);

// AgentRow is one row of the agents table.
html::Component AgentRow(std::string id, std::string hostname, double cpuUsage, std::uint64_t ramUsage,
                         std::uint64_t ramTotal, std::uint64_t diskUsage, std::uint64_t diskTotal,
                         timeutil::Time lastSeen, timeutil::Time now);

// StaleAgentAlert is the warning box for count stale agents; nothing when count <= 0.
html::Component StaleAgentAlert(int count);

}  // namespace vantrel::views::dashboard
