/*
 * Reads the kernel's node name afresh on each call, so a rename shows in later results; the
 * default agent ID uses the same call.
 */
#include "cmd/agent/hostname.hpp"

#include <sys/utsname.h>

#include <cerrno>
#include <cstring>

namespace vantrel::agent {

Result<std::string> osHostname() {
  utsname names{};
  if (::uname(&names) != 0) return Fail(std::string("uname: ") + std::strerror(errno));
  return std::string(names.nodename);
}

Result<std::string> generateAgentID() {
  Result<std::string> name = osHostname();
  if (!name) return Fail(name.error().Wrap("failed to get hostname"));
  return name;
}

}  // namespace vantrel::agent
