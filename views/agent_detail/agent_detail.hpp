#pragma once

#include <cstdint>
#include <string>

#include "internal/store/store.hpp"
#include "platform/html/component.hpp"
#include "platform/timeutil/time.hpp"

// The page of one agent: badge, CPU, memory and disk bars, identity, the rename form and the
// guarded delete form. Components keep the record they are given (records never change) and
// judge it at the `now` they are given, the instant of the request. Rendering returns the
// first failure of the writer and writes nothing after it.
namespace vantrel::views::agent_detail {

// AgentDetail is the whole page: BaseLayout titled with the agent's host name around
// agentDetailContent. agent must not be null.
html::Component AgentDetail(store::AgentRef agent, timeutil::Time now);

// agentDetailContent is the page body. agent must not be null.
html::Component agentDetailContent(store::AgentRef agent, timeutil::Time now);

// UsageBar is a "label  used / total" row and a bar filled to used/total; for a total of 0
// the bar is an empty track.
html::Component UsageBar(std::string label, std::uint64_t used, std::uint64_t total);

}  // namespace vantrel::views::agent_detail
