#include "cmd/agent/options.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>

#include "platform/flags/flags.hpp"
#include "platform/strconv/strconv.hpp"

namespace vantrel::agent {
namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// givenValue is the text the command line gave for an option (its last occurrence), so that
// a rejected value is shown as typed. It follows the option syntax of the parser, and is only
// asked about arguments that parsed, in which every option takes a value.
std::string givenValue(std::span<const std::string> args, std::string_view wanted) {
  std::string found;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    const std::size_t eq = arg.find('=');
    const std::string_view name = arg.substr(0, eq);
    std::string_view value;
    if (eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    }
    if (name == wanted) found = value;
  }
  return found;
}

}  // namespace

std::expected<Options, int> parseOptions(std::string program, std::span<const std::string> args,
                                         int errorFd) {
  flags::FlagSet set(std::move(program));
  std::string& server = set.String("server", "", "server URL (required)");
  timeutil::Duration& interval =
      set.Duration("interval", std::chrono::seconds(15), "reporting interval");
  std::string& id = set.String("id", "", "agent ID (auto-generated if empty)");

  if (const flags::FlagSet::Outcome outcome = set.Parse(args, errorFd);
      outcome != flags::FlagSet::Outcome::Ok) {
    return std::unexpected(flags::FlagSet::ExitCode(outcome));
  }
  // The ticker cannot run on a period that is not positive.
  if (interval.count() <= 0) {
    writeAll(errorFd, "invalid value " + strconv::Quote(givenValue(args, "interval")) +
                          " for flag -interval: must be greater than zero\n" + set.Usage());
    return std::unexpected(2);
  }
  return Options{.Server = server, .Interval = interval, .ID = id};
}

}  // namespace vantrel::agent
