#pragma once

#include <expected>
#include <span>
#include <string>

#include "platform/log/log.hpp"
#include "platform/timeutil/time.hpp"

namespace vantrel::agent {

// Options are the agent's command line, as given (the server URL is not yet normalised).
struct Options {
  std::string Server;
  timeutil::Duration Interval;
  std::string ID;
  // TokenFile names the file of the token sent with every report; empty sends none.
  std::string TokenFile;
  // CAFile names a PEM file of the roots that "https" servers are checked against, in place of
  // the system's; empty keeps the system's.
  std::string CAFile;
  log::Level LogLevel = log::Level::Debug;
  // Version asks for the version line instead of a run.
  bool Version = false;
};

// parseOptions reads the arguments after the program name. For "-h"/"-help" it writes the
// usage text to errorFd and returns exit status 0; for a command line that does not parse, an
// -interval that is not greater than zero or a -log-level that names no level, it writes the
// message and the usage text and returns exit status 2. A missing -server is not its concern.
[[nodiscard]] std::expected<Options, int> parseOptions(std::string program, std::span<const std::string> args,
                                                       int errorFd);

}  // namespace vantrel::agent
