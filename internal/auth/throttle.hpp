#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/timeutil/time.hpp"

// The limit on password guessing at the sign-in form.
namespace vantrel::auth {

// SignInThrottle counts failed sign-ins per client address and tells which attempts to refuse
// without checking them:
//  - after MaxFailures failures within FailureWindow, the address is refused for FirstWait;
//  - each refused attempt is answered with the current wait and makes the next one twice as
//    long, up to MaxWait; so does each further failure while the failures of the window still
//    number MaxFailures, so a client that waits out every refusal is slowed as much as one
//    that keeps knocking;
//  - an address is forgotten ForgetAfter after its last failure (not while it is refused), and
//    at once after a successful sign-in;
//  - the table holds at most MaxAddresses addresses; a new one drops the one whose last failure
//    is oldest.
// IPv6 addresses are counted by their /64 prefix, which is what one host is usually given; an
// IPv4-mapped address counts as its IPv4 address, and a text that is no IP address as itself.
//
// Safe for concurrent use: each call holds one lock for a few table operations and never while
// the caller checks the password, so a guess from one address never waits for another's. It
// sleeps nowhere: a refused attempt is told how long to wait, and answered at once.
class SignInThrottle {
 public:
  static constexpr int MaxFailures = 5;
  static constexpr timeutil::Duration FailureWindow = std::chrono::minutes(1);
  static constexpr timeutil::Duration ForgetAfter = std::chrono::minutes(1);
  static constexpr timeutil::Duration FirstWait = std::chrono::seconds(1);
  static constexpr timeutil::Duration MaxWait = std::chrono::seconds(30);
  static constexpr std::size_t MaxAddresses = 10'000;

  struct Options {
    // clock is the server's clock; tests pass a fake one and never sleep.
    timeutil::Clock clock = timeutil::Time::Now;
  };

  static std::unique_ptr<SignInThrottle> New();
  static std::unique_ptr<SignInThrottle> New(Options options);
  ~SignInThrottle();
  SignInThrottle(const SignInThrottle&) = delete;
  SignInThrottle& operator=(const SignInThrottle&) = delete;

  struct Verdict {
    bool refused = false;
    // retryAfterSeconds is the wait in whole seconds, rounded up, for the Retry-After header.
    long long retryAfterSeconds = 0;
    // first is true for the first refusal since the address was last forgotten, so that an
    // episode is logged once, not once per refused attempt.
    bool first = false;
  };

  // Check is asked before an attempt from client is checked.
  Verdict Check(std::string_view client);
  // Failed counts a wrong user name or password from client.
  void Failed(std::string_view client);
  // Succeeded forgets client.
  void Succeeded(std::string_view client);

  // Addresses is the number of addresses in the table, forgotten ones not yet removed included.
  std::size_t Addresses() const;

 private:
  explicit SignInThrottle(Options options);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::auth
