#pragma once

#include <string>

#include "platform/error.hpp"

namespace vantrel::agent {

// osHostname is the kernel's node name (uname), not resolved to a fully qualified name.
// Fails with the system's error text.
[[nodiscard]] Result<std::string> osHostname();

// generateAgentID is the default agent ID: the host name, or the error
// "failed to get hostname: <cause>".
[[nodiscard]] Result<std::string> generateAgentID();

}  // namespace vantrel::agent
