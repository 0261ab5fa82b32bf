// The option parser over arbitrary argument lists (arguments split at NUL bytes) and the
// duration grammar.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz.hpp"
#include "platform/flags/flags.hpp"
#include "platform/timeutil/duration.hpp"

using namespace vantrel;
using fuzz::Require;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::Bytes(data, size);

  // A duration that parses is written in a form that parses back to the same value.
  if (const auto d = timeutil::ParseDuration(in)) {
    const std::string text = timeutil::FormatDuration(*d);
    const auto back = timeutil::ParseDuration(text);
    Require(back.has_value() && *back == *d, "formatted duration parses back");
  }

  std::vector<std::string> args;
  std::size_t from = 0;
  for (std::size_t at; (at = in.find('\0', from)) != std::string_view::npos; from = at + 1) {
    args.emplace_back(in.substr(from, at - from));
  }
  args.emplace_back(in.substr(from));
  flags::FlagSet set("agent");
  std::string& server = set.String("server", "", "Server URL");
  std::string& id = set.String("id", "", "Agent ID");
  timeutil::Duration& interval = set.Duration("interval", std::chrono::seconds(15), "Reporting interval");
  const std::vector<std::string> levels = {"debug", "info", "warn", "error"};
  const std::string& level = set.Choice("log-level", "debug", levels, "Log level");
  const bool& version = set.Switch("version", "Print the version");
  const flags::FlagSet::Outcome outcome = set.Parse(args, fuzz::DevNull());
  switch (outcome) {
    case flags::FlagSet::Outcome::Ok:
      Require(set.Args().size() <= args.size(), "rest is part of the arguments");
      Require(std::ranges::find(levels, level) != levels.end(), "a choice holds one of its values");
      Require(version == set.Given("version"), "a switch is on exactly when given");
      break;
    case flags::FlagSet::Outcome::Help:
    case flags::FlagSet::Outcome::BadUsage:
      Require(flags::FlagSet::ExitCode(outcome) == (outcome == flags::FlagSet::Outcome::Help ? 0 : 2),
              "exit status");
      break;
  }
  (void)server;
  (void)id;
  (void)interval;
  Require(set.Usage().starts_with("Usage of agent:\n"), "usage text");
  return 0;
}
