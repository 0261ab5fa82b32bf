/*
 * Declares command-line options, parses arguments into them and reports bad usage. Each declaring
 * call appends an Option to options_ and returns a reference to the value inside it, through which
 * the caller reads the result after Parse. Parse finds options by name, so they must be declared
 * first. Failures go through reject, which writes the message and the usage text to the descriptor
 * given and returns BadUsage; Refuse and RefuseUnshown let a caller turn down a value in the same
 * form.
 */
#include "platform/flags/flags.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "platform/fd/fd.hpp"
#include "platform/strconv/strconv.hpp"
#include "platform/timeutil/duration.hpp"

namespace vantrel::flags {

// kind tells which of text, duration, number and on holds the value. Each Option is allocated on
// its own, so the references handed out stay valid while options_ grows.
struct FlagSet::Option {
  enum class Kind { String, Duration, Uint, Switch };

  std::string name;
  std::string help;
  Kind kind;
  std::string text;
  timeutil::Duration duration{};
  std::uint64_t number = 0;
  bool on = false;
  // A check returns the reason for refusing a value, or nothing to accept it.
  DurationCheck check;
  UintCheck uintCheck;
  // The values a Choice accepts; empty for a free string.
  std::vector<std::string> choices;
  bool given = false;
  // The default's usage form: empty when the default is the kind's zero value.
  std::string defaultShown;
};

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

// Defined here because destroying the options needs the complete Option type.
FlagSet::~FlagSet() = default;

std::string& FlagSet::String(std::string name, std::string defaultValue, std::string help) {
  auto option = std::make_unique<Option>();
  option->name = std::move(name);
  option->help = std::move(help);
  option->kind = Option::Kind::String;
  // Must come before the move below, which empties defaultValue.
  if (!defaultValue.empty()) option->defaultShown = strconv::Quote(defaultValue);
  option->text = std::move(defaultValue);
  options_.push_back(std::move(option));
  return options_.back()->text;
}

// String has just appended the option, so back() is the one to restrict. The default itself is not
// compared with the choices.
std::string& FlagSet::Choice(std::string name, std::string defaultValue, std::span<const std::string> choices,
                             std::string help) {
  std::string& value = String(std::move(name), std::move(defaultValue), std::move(help));
  options_.back()->choices.assign(choices.begin(), choices.end());
  return value;
}

timeutil::Duration& FlagSet::Duration(std::string name, timeutil::Duration defaultValue, std::string help) {
  // The null check becomes an empty function, which Parse skips.
  return Duration(std::move(name), defaultValue, std::move(help), nullptr);
}

timeutil::Duration& FlagSet::Duration(std::string name, timeutil::Duration defaultValue, std::string help,
                                      DurationCheck check) {
  auto option = std::make_unique<Option>();
  option->check = std::move(check);
  option->name = std::move(name);
  option->help = std::move(help);
  option->kind = Option::Kind::Duration;
  if (defaultValue != timeutil::Duration::zero()) {
    option->defaultShown = timeutil::FormatDuration(defaultValue);
  }
  option->duration = defaultValue;
  options_.push_back(std::move(option));
  return options_.back()->duration;
}

std::uint64_t& FlagSet::Uint(std::string name, std::uint64_t defaultValue, std::string help) {
  return Uint(std::move(name), defaultValue, std::move(help), nullptr);
}

std::uint64_t& FlagSet::Uint(std::string name, std::uint64_t defaultValue, std::string help,
                             UintCheck check) {
  auto option = std::make_unique<Option>();
  option->uintCheck = std::move(check);
  option->name = std::move(name);
  option->help = std::move(help);
  option->kind = Option::Kind::Uint;
  if (defaultValue != 0) option->defaultShown = std::to_string(defaultValue);
  option->number = defaultValue;
  options_.push_back(std::move(option));
  return options_.back()->number;
}

bool& FlagSet::Switch(std::string name, std::string help) {
  auto option = std::make_unique<Option>();
  option->name = std::move(name);
  option->help = std::move(help);
  option->kind = Option::Kind::Switch;
  options_.push_back(std::move(option));
  return options_.back()->on;
}

FlagSet::Option* FlagSet::find(std::string_view name) {
  // as_const selects the const overload; without it this would call itself without end.
  return const_cast<Option*>(std::as_const(*this).find(name));
}

const FlagSet::Option* FlagSet::find(std::string_view name) const {
  // If a name is declared twice, the first declaration is the one found.
  for (const auto& option : options_) {
    if (option->name == name) return option.get();
  }
  return nullptr;
}

bool FlagSet::Given(std::string_view name) const {
  const Option* option = find(name);
  return option != nullptr && option->given;
}

std::string FlagSet::Usage() const {
  std::vector<const Option*> sorted;
  sorted.reserve(options_.size());
  for (const auto& option : options_) sorted.push_back(option.get());
  // Sorts pointers only, so options_ keeps the order of declaration.
  std::ranges::sort(sorted, {}, &Option::name);

  std::string out = "Usage of " + program_ + ":\n";
  for (const Option* option : sorted) {
    out.append("  -").append(option->name);
    switch (option->kind) {
      case Option::Kind::String:
        out.append(" string");
        break;
      case Option::Kind::Duration:
        out.append(" duration");
        break;
      case Option::Kind::Uint:
        out.append(" uint");
        break;
      case Option::Kind::Switch:
        break;
    }
    // A Uint n with default 3 reads "  -n uint", then its help on the next line, ending in
    // "(default 3)".
    out.append("\n    \t").append(option->help);
    if (!option->defaultShown.empty()) {
      out.append(" (default ").append(option->defaultShown).push_back(')');
    }
    out.push_back('\n');
  }
  return out;
}

// Stops at the first error: options before it keep their new values, and rest_ stays empty. Only
// the given marks are reset at the start, so a second call keeps values set by the first.
FlagSet::Outcome FlagSet::Parse(std::span<const std::string> args, int errorFd) {
  rest_.clear();
  for (const auto& option : options_) option->given = false;
  auto fail = [&](std::string message) { return reject(std::move(message), errorFd); };

  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument, a lone "-" or a word without a dash ends the options and becomes the
    // first of the rest.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {
        ++i;  // "--" ends the options and is not an argument itself
        break;
      }
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // name cannot be empty here, since a bare "--" was handled above. This refuses "---x" and
    // "-=x".
    if (name.front() == '-' || name.front() == '=') return fail("bad flag syntax: " + arg);

    std::optional<std::string_view> value;
    // Splits at the first "=", so "-a=b=c" gives a the value "b=c".
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    Option* option = find(name);
    if (option == nullptr) {
      // Reached only when no option of that name is declared, so a program can define its own -h
      // or -help.
      if (name == "h" || name == "help") {
        (void)fd::WriteAll(errorFd, Usage());
        return Outcome::Help;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (option->kind == Option::Kind::Switch) {
      if (value) return fail(badValue(*value, name, "takes no value"));
      option->given = option->on = true;
      // A switch never takes the next argument, so "-v file" leaves file in the rest.
      continue;
    }
    if (!value) {
      if (i + 1 == args.size()) return fail("flag needs an argument: -" + std::string(name));
      // The next argument is the value whatever it looks like, even with a leading dash.
      value = args[++i];
    }

    // Set before the value is checked, so Given is also true for an option whose value is then
    // refused.
    option->given = true;
    switch (option->kind) {
      case Option::Kind::String:
        if (!option->choices.empty() && std::ranges::find(option->choices, *value) == option->choices.end()) {
          std::string oneOf;
          for (const std::string& choice : option->choices) {
            if (!oneOf.empty()) oneOf.append(", ");
            oneOf.append(choice);
          }
          return fail(badValue(*value, name, "must be one of " + oneOf));
        }
        option->text.assign(*value);
        break;
      case Option::Kind::Duration: {
        const auto parsed = timeutil::ParseDuration(*value);
        if (!parsed) {
          return fail(badValue(*value, name, "parse error"));
        }
        if (option->check) {
          if (const std::optional<std::string> refused = option->check(*parsed)) {
            return fail(badValue(*value, name, *refused));
          }
        }
        // Stored only once parsed and accepted, so a refused value leaves the old one in place.
        option->duration = *parsed;
        break;
      }
      case Option::Kind::Uint: {
        std::uint64_t n = 0;
        const char* end = value->data() + value->size();
        const auto [stop, ec] = std::from_chars(value->data(), end, n);
        // "12x" stops before the end, a number beyond 64 bits sets ec, and "-1" or "+1" does not
        // parse, as from_chars takes no sign for an unsigned type.
        if (value->empty() || ec != std::errc() || stop != end) {
          return fail(badValue(*value, name, "parse error"));
        }
        if (option->uintCheck) {
          if (const std::optional<std::string> refused = option->uintCheck(n)) {
            return fail(badValue(*value, name, *refused));
          }
        }
        option->number = n;
        break;
      }
      case Option::Kind::Switch:
        break;  // handled before a value is looked for
    }
  }
  // i is the first argument not consumed, already past a "--".
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

FlagSet::Outcome FlagSet::Parse(int argc, char** argv, int errorFd) {
  std::vector<std::string> args;
  // Starts at 1 to skip the program's name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return Parse(args, errorFd);
}

// Quotes the option's text, which is filled for String and Choice options; an unknown name shows
// an empty value.
FlagSet::Outcome FlagSet::Refuse(std::string_view name, std::string_view reason, int errorFd) const {
  const Option* option = find(name);
  return reject(badValue(option != nullptr ? option->text : "", name, reason), errorFd);
}

// Leaves the value out of the message, for one that should not appear in the output.
FlagSet::Outcome FlagSet::RefuseUnshown(std::string_view name, std::string_view reason, int errorFd) const {
  return reject("invalid value for flag -" + std::string(name) + ": " + std::string(reason), errorFd);
}

FlagSet::Outcome FlagSet::reject(std::string message, int errorFd) const {
  message.push_back('\n');
  message.append(Usage());
  (void)fd::WriteAll(errorFd, message);
  return Outcome::BadUsage;
}

std::string FlagSet::badValue(std::string_view value, std::string_view name, std::string_view reason) {
  return "invalid value " + strconv::Quote(value) + " for flag -" + std::string(name) + ": " +
         std::string(reason);
}

int FlagSet::ExitCode(Outcome outcome) {
  switch (outcome) {
    case Outcome::Ok:
    case Outcome::Help:
      return 0;
    case Outcome::BadUsage:
      return 2;
  }
  // Reached only by a value outside the enum, which counts as bad usage.
  return 2;
}

}  // namespace vantrel::flags
