#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/timeutil/time.hpp"

namespace vantrel::flags {

// FlagSet is the command-line option parser of both programs.
//
// Syntax: "-name value", "-name=value", with one or two leading dashes. "-name" takes the next
// argument as its value whatever it looks like; "-name=" gives the empty value; a later
// occurrence of an option overwrites an earlier one. A switch (an option without a value) is
// "-name" alone: the next argument is not its value, and "-name=VALUE" is refused. Parsing
// stops at the first argument that is not an option, at a lone "-", or after "--"; the rest
// (without the "--") are returned by Args(). "-h" and "-help", unless defined, ask for the
// usage text.
//
// Failures print one of these messages, then the usage text, to the error output:
//   flag provided but not defined: -NAME
//   flag needs an argument: -NAME
//   invalid value "VALUE" for flag -NAME: parse error      (VALUE quoted with escapes)
//   invalid value "VALUE" for flag -NAME: takes no value   (a switch given "=VALUE")
//   bad flag syntax: ARG                                   (name part starting "-" or "=")
//
// Usage text: "Usage of PROGRAM:", then per option in alphabetical order
//   "  -NAME TYPE\n    \tHELP (default DEFAULT)\n"
// with string defaults quoted (%q) and shown only when not empty; durations shown as 15s, and
// only when not zero; unsigned integers in decimal, and only when not zero. A switch's line
// has no TYPE: "  -NAME\n    \tHELP\n".
//
// Option names are unique within a set. A FlagSet is used from one thread: define, parse once,
// then read the values.
class FlagSet {
 public:
  explicit FlagSet(std::string program);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define an option; the returned reference holds the default until Parse fills it, and stays
  // valid as long as the FlagSet lives.
  std::string& String(std::string name, std::string defaultValue, std::string help);
  // Choice is a string option whose value must be one of choices (compared exactly); any other
  // value is refused as
  //   invalid value "VALUE" for flag -NAME: must be one of A, B, C
  // followed by the usage text. Its usage line reads like a string option's.
  std::string& Choice(std::string name, std::string defaultValue, std::span<const std::string> choices,
                      std::string help);
  timeutil::Duration& Duration(std::string name, timeutil::Duration defaultValue, std::string help);
  // DurationCheck refuses a parsed value by returning the reason, which Parse reports as
  //   invalid value "VALUE" for flag -NAME: REASON
  // followed by the usage text, like a value that does not parse.
  using DurationCheck = std::function<std::optional<std::string>(timeutil::Duration)>;
  timeutil::Duration& Duration(std::string name, timeutil::Duration defaultValue, std::string help,
                               DurationCheck check);

  // Switch is an option without a value: false unless the command line names it.
  bool& Switch(std::string name, std::string help);

  // Uint takes a decimal number from 0 to 2^64-1 (no sign); TYPE "uint" in the usage text.
  std::uint64_t& Uint(std::string name, std::uint64_t defaultValue, std::string help);
  // UintCheck refuses a parsed number as DurationCheck refuses a duration.
  using UintCheck = std::function<std::optional<std::string>(std::uint64_t)>;
  std::uint64_t& Uint(std::string name, std::uint64_t defaultValue, std::string help, UintCheck check);

  // Given tells whether the last Parse set the option from the command line.
  bool Given(std::string_view name) const;

  enum class Outcome {
    Ok,        // options parsed; run the program
    Help,      // usage text was printed; exit with status 0
    BadUsage,  // message and usage text were printed; exit with status 2
  };
  // Parse reads args (the arguments after the program name), writing messages to errorFd.
  Outcome Parse(std::span<const std::string> args, int errorFd = 2);
  // Parse for main's argv, skipping the program name.
  Outcome Parse(int argc, char** argv, int errorFd = 2);

  // Refuse reports a parsed value that a later check turned down (one that needs objects built
  // after parsing) as Parse reports a bad value:
  //   invalid value "VALUE" for flag -NAME: REASON
  // then the usage text; it returns BadUsage. name must be a defined String or Choice option
  // (the others keep no text of their value).
  Outcome Refuse(std::string_view name, std::string_view reason, int errorFd = 2) const;
  // RefuseUnshown is Refuse for a value that may hold a secret (a URL with a token in it):
  //   invalid value for flag -NAME: REASON
  // then the usage text; the value itself is not written.
  Outcome RefuseUnshown(std::string_view name, std::string_view reason, int errorFd = 2) const;

  // ExitCode is the process status for an outcome other than Ok: 0 for Help, 2 for BadUsage.
  static int ExitCode(Outcome outcome);

  std::string Usage() const;
  // Args are the arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct Option;
  Option* find(std::string_view name);
  const Option* find(std::string_view name) const;
  // reject writes message, a line feed and the usage to errorFd: the answer to a bad command line.
  Outcome reject(std::string message, int errorFd) const;
  // badValue is the message for a value an option refuses.
  static std::string badValue(std::string_view value, std::string_view name, std::string_view reason);

  std::string program_;
  std::vector<std::unique_ptr<Option>> options_;
  std::vector<std::string> rest_;
};

}  // namespace vantrel::flags
