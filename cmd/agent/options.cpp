/*
 * Declares the agent's flags with their defaults, parses the arguments and copies the values into
 * an Options. Each declaration returns a reference through which the parsed value is read, so the
 * references are of use only once Parse has returned Ok.
 */
#include "cmd/agent/options.hpp"

#include <chrono>
#include <optional>

#include "platform/flags/flags.hpp"

namespace vantrel::agent {

std::expected<Options, int> parseOptions(std::string program, std::span<const std::string> args,
                                         int errorFd) {
  flags::FlagSet set(std::move(program));
  std::string& server = set.String("server", "", "server URL (required)");
  // The ticker cannot run on a period that is not positive.
  timeutil::Duration& interval = set.Duration("interval", std::chrono::seconds(15), "reporting interval",
                                              [](timeutil::Duration d) -> std::optional<std::string> {
                                                // The returned text ends the error message: "0"
                                                // gives "invalid value "0" for flag -interval: must
                                                // be greater than zero".
                                                if (d.count() <= 0) return "must be greater than zero";
                                                return std::nullopt;
                                              });
  std::string& id = set.String("id", "", "agent ID (auto-generated if empty)");
  std::string& tokenFile =
      set.String("token-file", "", "file whose first line is the token sent with every report");
  std::string& caFile = set.String(
      "ca-file", "", "PEM file of the trusted root certificates for https servers, in place of the system's");
  const bool& version = set.Switch("version", "print the version and exit");
  const std::string& logLevel =
      set.Choice("log-level", "debug", log::LevelNames(), "minimum log level: debug, info, warn or error");

  if (const flags::FlagSet::Outcome outcome = set.Parse(args, errorFd);
      outcome != flags::FlagSet::Outcome::Ok) {
    return std::unexpected(flags::FlagSet::ExitCode(outcome));
  }
  // ParseLevel is dereferenced unchecked because Choice admits only the names in LevelNames;
  // "LOUD" was already refused above. Each name listed there must therefore be one that ParseLevel
  // knows.
  return Options{.Server = server,
                 .Interval = interval,
                 .ID = id,
                 .TokenFile = tokenFile,
                 .CAFile = caFile,
                 .LogLevel = *log::ParseLevel(logLevel),
                 .Version = version};
}

}  // namespace vantrel::agent
