/*
 * Drives FlagSet through whole command lines and compares the exact text it writes, the outcome
 * and the values left behind the option references. Options are defined first, then the parse
 * helper runs Parse with a pipe as the error output and hands back what was written, then the
 * references, Given and Args are read. Many cases come from tables whose rows each build a set of
 * their own, so one row's values cannot reach the next. A good command line is expected to write
 * nothing, a refused one its message, a line feed and the usage text.
 */
#include "platform/flags/flags.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/strconv/strconv.hpp"

namespace vantrel::flags {
namespace {

using namespace std::chrono_literals;
using Outcome = FlagSet::Outcome;

// Agent-like options, plus one string with a default to show its quoting.
struct Agent {
  // Must stay the first member: members are initialised in declaration order, and the references
  // below are bound by calls on this set.
  FlagSet set{"agent"};
  std::string& server = set.String("server", "", "server URL (required)");
  timeutil::Duration& interval = set.Duration("interval", 15s, "reporting interval");
  std::string& id = set.String("id", "", "agent ID (auto-generated if empty)");
  std::string& addr = set.String("addr", "0.0.0.0", "server address");
};

// The options appear here by name, not in the order Agent defines them. The id and server entries
// show no default because theirs is empty.
constexpr const char* usage =
    "Usage of agent:\n"
    "  -addr string\n"
    "    \tserver address (default \"0.0.0.0\")\n"
    "  -id string\n"
    "    \tagent ID (auto-generated if empty)\n"
    "  -interval duration\n"
    "    \treporting interval (default 15s)\n"
    "  -server string\n"
    "    \tserver URL (required)\n";

// parse runs Parse and returns everything it wrote to the error output.
std::string parse(FlagSet& set, const std::vector<std::string>& args, Outcome& outcome) {
  // Parse has finished writing before the first read below, so its whole output must fit in the
  // pipe's buffer; with more, the write would block while nobody reads.
  int fds[2];
  if (pipe(fds) != 0) ADD_FAILURE() << "pipe";
  outcome = set.Parse(args, fds[1]);
  // The write end has to be closed before the loop: read returns 0 for end of file only once no
  // writer is left, and would otherwise wait forever.
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  return out;
}

TEST(FlagSet, UsageListsOptionsAlphabetically) {
  Agent a;
  EXPECT_EQ(a.set.Usage(), usage);

  // A second set covers what Agent does not: a zero duration, whose default is left out, and a
  // string default with a quote and a line feed, which must come out escaped on one line.
  FlagSet other("x");
  other.Duration("timeout", {}, "zero default is not shown");
  other.String("name", "a\"b\n", "quoted with escapes");
  EXPECT_EQ(other.Usage(),
            "Usage of x:\n"
            "  -name string\n"
            "    \tquoted with escapes (default \"a\\\"b\\n\")\n"
            "  -timeout duration\n"
            "    \tzero default is not shown\n");
}

TEST(FlagSet, ParsesOptions) {
  // A row is the arguments, then the expected server, id, addr, interval and leftover arguments.
  // Values an option was not given keep Agent's defaults, such as 15s. In the last row the first
  // "--" ends the options and is dropped, so the second one is an ordinary argument and stays.
  const struct {
    std::vector<std::string> args;
    std::string server, id, addr;
    timeutil::Duration interval;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "", "", "0.0.0.0", 15s, {}},
      {{"-server", "http://hub", "-id", "a1"}, "http://hub", "a1", "0.0.0.0", 15s, {}},
      {{"--server=http://hub", "--id", "a1"}, "http://hub", "a1", "0.0.0.0", 15s, {}},
      {{"-server=a=b"}, "a=b", "", "0.0.0.0", 15s, {}},
      {{"-addr="}, "", "", "", 15s, {}},
      {{"-server", "-id"}, "-id", "", "0.0.0.0", 15s, {}},
      {{"-interval", "1m30s"}, "", "", "0.0.0.0", 90s, {}},
      {{"--interval=500ms"}, "", "", "0.0.0.0", 500ms, {}},
      {{"-interval", "-2s"}, "", "", "0.0.0.0", -2s, {}},
      {{"-id", "a", "-id", "b"}, "", "b", "0.0.0.0", 15s, {}},
      {{"pos", "-server", "x"}, "", "", "0.0.0.0", 15s, {"pos", "-server", "x"}},
      {{"-id", "a", "-", "-server", "x"}, "", "a", "0.0.0.0", 15s, {"-", "-server", "x"}},
      {{"-id", "a", "--", "-server", "x"}, "", "a", "0.0.0.0", 15s, {"-server", "x"}},
      {{"--", "--"}, "", "", "0.0.0.0", 15s, {"--"}},
  };
  for (const auto& c : cases) {
    // Names the failing row in the test output, since the rows share the same checks.
    const std::string label = ::testing::PrintToString(c.args);
    Agent a;
    Outcome outcome;
    EXPECT_EQ(parse(a.set, c.args, outcome), "") << label;
    EXPECT_EQ(outcome, Outcome::Ok) << label;
    EXPECT_EQ(a.server, c.server) << label;
    EXPECT_EQ(a.id, c.id) << label;
    EXPECT_EQ(a.addr, c.addr) << label;
    EXPECT_EQ(a.interval, c.interval) << label;
    EXPECT_EQ(a.set.Args(), c.rest) << label;
  }
}

// Checks each kind of refusal as complete output, so text written before the message or after the
// usage would fail too. Names are reported with one dash however many were typed: "--nope=1" gives
// "-nope". The value "1\ns" holds a real line feed, which is quoted as \n and so keeps the message
// on one line.
TEST(FlagSet, BadUsagePrintsMessageAndUsage) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-server", "x", "-Server", "y"}, "flag provided but not defined: -Server"},
      {{"-server"}, "flag needs an argument: -server"},
      {{"-id", "a", "--interval"}, "flag needs an argument: -interval"},
      {{"-interval", "15"}, "invalid value \"15\" for flag -interval: parse error"},
      {{"-interval="}, "invalid value \"\" for flag -interval: parse error"},
      {{"-interval=1\ns"}, "invalid value \"1\\ns\" for flag -interval: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    Agent a;
    Outcome outcome;
    EXPECT_EQ(parse(a.set, c.args, outcome), c.message + "\n" + usage) << label;
    EXPECT_EQ(outcome, Outcome::BadUsage) << label;
    EXPECT_EQ(FlagSet::ExitCode(outcome), 2) << label;
  }
}

TEST(FlagSet, HelpPrintsUsage) {
  // In the last row "-nope" is undefined but comes after "-help": the help request ends parsing at
  // once, so the outcome is Help and no message about "-nope" is written.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-help"}, {"--help"}, {"--h"}, {"-server", "x", "-help", "-nope"}}) {
    Agent a;
    Outcome outcome;
    EXPECT_EQ(parse(a.set, args, outcome), usage) << ::testing::PrintToString(args);
    EXPECT_EQ(outcome, Outcome::Help);
    EXPECT_EQ(FlagSet::ExitCode(outcome), 0);
  }
}

// Defining "h" takes the name away from the built-in help request, so "-h box" stores "box" and
// prints nothing.
TEST(FlagSet, DefinedHelpNameIsAnOrdinaryOption) {
  FlagSet set("p");
  std::string& h = set.String("h", "", "host");
  Outcome outcome;
  EXPECT_EQ(parse(set, {"-h", "box"}, outcome), "");
  EXPECT_EQ(outcome, Outcome::Ok);
  EXPECT_EQ(h, "box");
}

TEST(FlagSet, GivenTellsWhatTheCommandLineSet) {
  const struct {
    std::vector<std::string> args;
    bool serverGiven;
  } cases[] = {
      {{"-server", "hub"}, true},           {{"--server="}, true},  // an empty value is still given
      {{"-id", "-server"}, false},                                  // "-server" is the value of -id
      {{"extra", "-server", "hub"}, false},                         // parsing stopped before it
      {{"--", "-server", "hub"}, false},
  };
  for (const auto& c : cases) {
    Agent a;
    Outcome outcome;
    parse(a.set, c.args, outcome);
    EXPECT_EQ(outcome, Outcome::Ok);
    EXPECT_EQ(a.set.Given("server"), c.serverGiven) << ::testing::PrintToString(c.args);
    // addr holds a non-empty default here, which shows that Given depends on the command line and
    // not on the value. A name that was never defined gives false as well.
    EXPECT_FALSE(a.set.Given("addr"));
    EXPECT_FALSE(a.set.Given("undefined"));
  }
}

TEST(FlagSet, DurationCheckRefusesLikeAParseError) {
  FlagSet set("p");
  // The check returns nullopt to accept a duration and the reason to refuse it. "-5s" is a
  // well-formed duration, so it gets as far as the check, where a count of -5 seconds is not above
  // zero.
  timeutil::Duration& every = set.Duration("every", 1s, "period", [](timeutil::Duration d) {
    return d.count() > 0 ? std::nullopt : std::optional<std::string>("must be greater than zero");
  });
  Outcome outcome;
  EXPECT_EQ(parse(set, {"-every", "-5s"}, outcome),
            "invalid value \"-5s\" for flag -every: must be greater than zero\n" + set.Usage());
  EXPECT_EQ(outcome, Outcome::BadUsage);
  EXPECT_EQ(every, 1s);  // a refused value is not taken
  // The same set is parsed again after a refusal: the earlier failure leaves nothing behind that
  // stops "2m" from being taken.
  EXPECT_EQ(parse(set, {"-every=2m"}, outcome), "");
  EXPECT_EQ(every, 2min);
}

TEST(FlagSet, RefuseReportsALaterCheckLikeAParseError) {
  Agent a;
  Outcome outcome;
  // The id has to be parsed first because Refuse quotes the value the option holds. Its space and
  // quote character show the escaping. ASSERT ends the test here if that fails, as the later
  // checks would mean nothing.
  ASSERT_EQ(parse(a.set, {"-id", "a \"b"}, outcome), "");
  // refused runs one refusal and returns what it wrote.
  const auto refused = [&a](bool shown) {
    int fds[2];
    if (pipe(fds) != 0) ADD_FAILURE() << "pipe";
    EXPECT_EQ(shown ? a.set.Refuse("id", "taken", fds[1]) : a.set.RefuseUnshown("id", "taken", fds[1]),
              Outcome::BadUsage);
    close(fds[1]);
    std::string out(8192, '\0');
    // One read is enough: the refusal is already in the pipe, the write end is closed, and the
    // message with Agent's usage text is far shorter than the 8192 bytes of room.
    const ssize_t n = read(fds[0], out.data(), out.size());
    close(fds[0]);
    // Cuts the buffer to the bytes received; a failed read (-1) gives an empty string instead of a
    // huge size.
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  };
  EXPECT_EQ(refused(true), std::string("invalid value \"a \\\"b\" for flag -id: taken\n") + usage);
  // A value that may hold a secret stays out of the message.
  EXPECT_EQ(refused(false), std::string("invalid value for flag -id: taken\n") + usage);
}

TEST(FlagSet, SwitchTakesNoValue) {
  const struct {
    std::vector<std::string> args;
    Outcome outcome;
    // The defaults from here on let a row stop early: {{"-version"}, Outcome::Ok, true} expects an
    // empty id, no leftover arguments and no message.
    bool on = false;
    std::string id = "";
    std::vector<std::string> rest = {};
    std::string message = "";  // the line before the usage text
  } cases[] = {
      {{}, Outcome::Ok},
      {{"-version"}, Outcome::Ok, true},
      {{"--version"}, Outcome::Ok, true},
      {{"-version", "-version"}, Outcome::Ok, true},
      // The next argument is never its value: an option goes on being parsed, anything else
      // ends the options.
      {{"-version", "-id", "a"}, Outcome::Ok, true, "a"},
      {{"-version", "true", "-id", "a"}, Outcome::Ok, true, "", {"true", "-id", "a"}},
      {{"-id", "-version"}, Outcome::Ok, false, "-version"},
      {{"extra", "-version"}, Outcome::Ok, false, "", {"extra", "-version"}},
      {{"-version=true"},
       Outcome::BadUsage,
       false,
       "",
       {},
       "invalid value \"true\" for flag -version: takes no value"},
      {{"--version="},
       Outcome::BadUsage,
       false,
       "",
       {},
       "invalid value \"\" for flag -version: takes no value"},
      // A bad command line is refused even when the switch is given.
      {{"-version", "-nope"}, Outcome::BadUsage, false, "", {}, "flag provided but not defined: -nope"},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    FlagSet set("p");
    bool& version = set.Switch("version", "print the version and exit");
    std::string& id = set.String("id", "", "agent ID");
    Outcome outcome;
    const std::string out = parse(set, c.args, outcome);
    EXPECT_EQ(outcome, c.outcome) << label;
    EXPECT_EQ(out, c.message.empty() ? "" : c.message + "\n" + set.Usage()) << label;
    // Values are compared only after a successful parse, so on, id and rest in the BadUsage rows
    // are just fillers that lead up to message.
    if (c.outcome != Outcome::Ok) continue;
    EXPECT_EQ(version, c.on) << label;
    EXPECT_EQ(set.Given("version"), c.on) << label;
    EXPECT_EQ(id, c.id) << label;
    EXPECT_EQ(set.Args(), c.rest) << label;
  }

  // Its usage line has no value type and no default, in its alphabetical place.
  FlagSet set("p");
  set.Switch("version", "print the version and exit");
  set.String("addr", "", "server address");
  set.Duration("wait", 15s, "how long");
  EXPECT_EQ(set.Usage(),
            "Usage of p:\n"
            "  -addr string\n"
            "    \tserver address\n"
            "  -version\n"
            "    \tprint the version and exit\n"
            "  -wait duration\n"
            "    \thow long (default 15s)\n");
}

TEST(FlagSet, UintTakesDecimalFromZeroToMax) {
  const struct {
    std::string value;
    // The largest accepted number is 2^64-1, and the row after it is one more, which must be
    // refused rather than wrap round to 0. Signs, spaces, exponents and a hex prefix are refused
    // too.
    std::optional<std::uint64_t> parsed;  // none: refused
  } cases[] = {
      {"0", 0},
      {"1000000", 1000000},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"", std::nullopt},
      {"1e6", std::nullopt},
      {" 1", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    FlagSet set("server");
    std::uint64_t& n = set.Uint("max-agents", 7, "most agents");
    Outcome outcome;
    // The "=" form lets the empty string be passed as a value in the same way as the others.
    const std::string out = parse(set, {"-max-agents=" + c.value}, outcome);
    if (c.parsed) {
      EXPECT_EQ(outcome, Outcome::Ok) << c.value;
      EXPECT_EQ(n, *c.parsed) << c.value;
    } else {
      EXPECT_EQ(outcome, Outcome::BadUsage) << c.value;
      EXPECT_EQ(n, 7u) << c.value;
      // Only the start of the output is compared. The refused values hold no characters that need
      // escaping, so plain quotes around them match the quoted form.
      EXPECT_TRUE(out.starts_with("invalid value \"" + c.value + "\" for flag -max-agents: parse error\n"))
          << out;
    }
  }
  // A check refuses a number that parses, like a parse error, and keeps the default.
  FlagSet checked("server");
  std::uint64_t& percent = checked.Uint("percent", 0, "threshold", [](std::uint64_t v) {
    return v == 0 || (v >= 6 && v <= 100) ? std::nullopt
                                          : std::optional<std::string>("must be 0 or from 6 to 100");
  });
  // The values sit on both sides of each limit: 5 and 101 are refused, 6 and 100 taken, and 0 is
  // allowed on its own.
  for (const auto& [value, taken] :
       {std::pair{"0", true}, {"5", false}, {"6", true}, {"100", true}, {"101", false}}) {
    Outcome outcome;
    const std::string out = parse(checked, {"-percent", value}, outcome);
    EXPECT_EQ(outcome, taken ? Outcome::Ok : Outcome::BadUsage) << value;
    EXPECT_EQ(percent, taken ? std::stoull(value) : 0u) << value;
    if (!taken) {
      EXPECT_EQ(out, "invalid value \"" + std::string(value) +
                         "\" for flag -percent: must be 0 or from 6 to 100\n" + checked.Usage());
    }
    // Writes through the reference into the option, because this set is shared by all the values.
    // Without it the 100 taken in one turn would still be there when 101 is refused, and the check
    // for 0 would fail.
    percent = 0;
  }

  FlagSet shown("x");
  shown.Uint("a", 1000000, "shown");
  shown.Uint("b", 0, "zero default is not shown");
  EXPECT_EQ(shown.Usage(),
            "Usage of x:\n"
            "  -a uint\n"
            "    \tshown (default 1000000)\n"
            "  -b uint\n"
            "    \tzero default is not shown\n");
}

TEST(FlagSet, ChoiceTakesOnlyItsValues) {
  const std::vector<std::string> levels = {"debug", "info", "warn", "error"};
  FlagSet set("p");
  std::string& level = set.Choice("log-level", "debug", levels, "minimum log level");
  EXPECT_EQ(set.Usage(), "Usage of p:\n  -log-level string\n    \tminimum log level (default \"debug\")\n");
  Outcome outcome;
  // The comparison is exact: "Info" differs from "info" in case, "info " by a trailing space, and
  // the empty string is no choice either.
  for (const char* refused : {"LOUD", "Info", "", "info "}) {
    EXPECT_EQ(parse(set, {"-log-level", refused}, outcome),
              "invalid value " + strconv::Quote(refused) +
                  " for flag -log-level: must be one of debug, info, warn, error\n" + set.Usage());
    EXPECT_EQ(outcome, Outcome::BadUsage);
    EXPECT_EQ(level, "debug");  // a refused value is not taken
  }
  EXPECT_EQ(parse(set, {"--log-level=warn"}, outcome), "");
  EXPECT_EQ(outcome, Outcome::Ok);
  EXPECT_EQ(level, "warn");
}

TEST(FlagSet, ParseFromArgvSkipsProgramName) {
  Agent a;
  char prog[] = "/usr/bin/agent", opt[] = "-server=hub", pos[] = "extra";
  char* argv[] = {prog, opt, pos, nullptr};
  // The count of 3 includes the program name but not the closing null pointer, so Parse sees
  // "-server=hub" and "extra".
  EXPECT_EQ(a.set.Parse(3, argv), Outcome::Ok);
  EXPECT_EQ(a.server, "hub");
  EXPECT_EQ(a.set.Args(), std::vector<std::string>{"extra"});
}

}  // namespace
}  // namespace vantrel::flags
