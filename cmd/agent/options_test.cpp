/*
 * Checks parseOptions from outside: the Options or exit status it returns and the exact text it
 * writes to the error descriptor. Both tests are tables whose rows go through one helper, which
 * hands parseOptions the write end of a pipe and reads back what arrived. Accepted rows must write
 * nothing, while refused rows must write their message followed by the whole usage text.
 */
#include "cmd/agent/options.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace vantrel::agent {
namespace {

using namespace std::chrono_literals;

// Flags are listed by name, not in the order parseOptions declares them. A new flag or a changed
// default or help text must be repeated here, because every row of the Refused test compares
// against this text.
const std::string usage =
    "Usage of agent:\n"
    "  -ca-file string\n"
    "    \tPEM file of the trusted root certificates for https servers, in place of the system's\n"
    "  -id string\n"
    "    \tagent ID (auto-generated if empty)\n"
    "  -interval duration\n"
    "    \treporting interval (default 15s)\n"
    "  -log-level string\n"
    "    \tminimum log level: debug, info, warn or error (default \"debug\")\n"
    "  -server string\n"
    "    \tserver URL (required)\n"
    "  -token-file string\n"
    "    \tfile whose first line is the token sent with every report\n"
    "  -version\n"
    "    \tprint the version and exit\n";

struct Parsed {
  std::expected<Options, int> result;
  std::string output;  // what went to the error output
};

Parsed parse(const std::vector<std::string>& args) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Nothing reads the pipe until parseOptions returns, so its whole output must fit in the pipe's
  // buffer or the write would block. One message and the usage text come to less than 1 KB.
  Parsed parsed{parseOptions("agent", args, fds[1]), ""};
  ::close(fds[1]);
  char buf[4096];
  // The read returns 0 only because the write end was closed first; with it still open, this loop
  // would wait forever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    parsed.output.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return parsed;
}

TEST(ParseOptionsTest, Accepted) {
  // The fields with defaults come last, so a row can stop at the final value that differs from an
  // empty command line.
  const struct {
    std::vector<std::string> args;
    std::string server;
    timeutil::Duration interval;
    std::string id;
    std::string tokenFile = "";
    log::Level logLevel = log::Level::Debug;
    std::string caFile = "";
    bool version = false;
  } cases[] = {
      {{}, "", 15s, ""},
      {{"-log-level", "info"}, "", 15s, "", "", log::Level::Info},
      {{"-log-level=error", "-server", "hub"}, "hub", 15s, "", "", log::Level::Error},
      {{"-server", "hub", "-interval", "1m30s", "-id", "web 1"}, "hub", 90s, "web 1"},
      {{"--server=hub:9000", "-interval=500ms"}, "hub:9000", 500ms, ""},
      {{"-server", "hub", "-token-file", "/run/token"}, "hub", 15s, "", "/run/token"},
      {{"-ca-file", "/etc/vantrel/ca.pem", "-server", "https://hub"},
       "https://hub",
       15s,
       "",
       "",
       log::Level::Debug,
       "/etc/vantrel/ca.pem"},
      {{"-version"}, "", 15s, "", "", log::Level::Debug, "", true},
      // A positional argument ends the options.
      {{"extra", "-server", "hub"}, "", 15s, ""},
  };
  for (const auto& c : cases) {
    const Parsed got = parse(c.args);
    // Stops the test here on a refusal, as the checks below dereference the result; the output
    // shows why it was refused.
    ASSERT_TRUE(got.result.has_value()) << got.output;
    EXPECT_EQ(got.result->Server, c.server);
    EXPECT_EQ(got.result->Interval, c.interval);
    EXPECT_EQ(got.result->ID, c.id);
    EXPECT_EQ(got.result->TokenFile, c.tokenFile);
    EXPECT_EQ(got.result->LogLevel, c.logLevel);
    EXPECT_EQ(got.result->CAFile, c.caFile);
    EXPECT_EQ(got.result->Version, c.version);
    EXPECT_EQ(got.output, "");
  }
}

TEST(ParseOptionsTest, Refused) {
  // A duration needs its unit, so "15" fails to parse, whereas "0" parses and fails the range
  // check. In the row with three intervals, the valid 5s before 0.0s does not save it, nor does
  // the one after "--".
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string message;  // the line before the usage text
  } cases[] = {
      {{"-interval", "15"}, 2, "invalid value \"15\" for flag -interval: parse error\n"},
      {{"-interval", "0"}, 2, "invalid value \"0\" for flag -interval: must be greater than zero\n"},
      {{"--interval=-1s"}, 2, "invalid value \"-1s\" for flag -interval: must be greater than zero\n"},
      {{"-interval", "5s", "-interval=0.0s", "--", "-interval", "5s"},
       2,
       "invalid value \"0.0s\" for flag -interval: must be greater than zero\n"},
      {{"-log-level", "LOUD"},
       2,
       "invalid value \"LOUD\" for flag -log-level: must be one of debug, info, warn, error\n"},
      {{"-log-level", "INFO"},
       2,
       "invalid value \"INFO\" for flag -log-level: must be one of debug, info, warn, error\n"},
      {{"-port", "1"}, 2, "flag provided but not defined: -port\n"},
      {{"-server"}, 2, "flag needs an argument: -server\n"},
      {{"-h"}, 0, ""},
      {{"-server", "hub", "--help"}, 0, ""},
  };
  for (const auto& c : cases) {
    const Parsed got = parse(c.args);
    ASSERT_FALSE(got.result.has_value()) << c.message;
    EXPECT_EQ(got.result.error(), c.exitCode);
    // Help rows have an empty message, so their output must be exactly the usage text.
    EXPECT_EQ(got.output, c.message + usage);
  }
}

}  // namespace
}  // namespace vantrel::agent
