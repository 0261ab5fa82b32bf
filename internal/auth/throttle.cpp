#include "internal/auth/throttle.hpp"

#include <algorithm>
#include <array>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/netip/netip.hpp"

namespace vantrel::auth {
namespace {

using timeutil::Duration;

// keyOf is what an address is counted as: an IPv4 address itself, an IPv6 address its /64.
std::string keyOf(std::string_view client) {
  const std::optional<netip::Addr> a = netip::ParseEndpointAddr(client);
  if (!a) {
    return std::string(client);
  }
  return a->Is4() ? a->String() : a->Masked(64).String() + "/64";
}

long long ceilSeconds(Duration d) {
  const Duration second = std::chrono::seconds(1);
  return static_cast<long long>((d + second - Duration(1)) / second);
}

// Entry is one address that failed. Times are offsets from the throttle's start, on its clock.
struct Entry {
  explicit Entry(std::string k) : key(std::move(k)) {}

  std::string key;
  // failures is a ring of the latest failures; at is where the next one goes, which once the
  // ring is full is where the oldest of them stands.
  std::array<Duration, SignInThrottle::MaxFailures> failures{};
  int failureCount = 0;
  int at = 0;
  Duration lastFailure{};
  Duration refusedUntil = Duration::min();
  Duration wait{};  // the next wait; zero until the address was first refused
  bool announced = false;

  bool forgettable(Duration now) const {
    return now - lastFailure >= SignInThrottle::ForgetAfter && now >= refusedUntil;
  }

  void fail(Duration now) {
    failures[static_cast<std::size_t>(at)] = now;
    at = (at + 1) % SignInThrottle::MaxFailures;
    failureCount = std::min(failureCount + 1, SignInThrottle::MaxFailures);
    lastFailure = now;
    if (failureCount < SignInThrottle::MaxFailures ||
        now - failures[static_cast<std::size_t>(at)] >= SignInThrottle::FailureWindow) {
      return;
    }
    if (wait == Duration::zero()) {
      wait = SignInThrottle::FirstWait;
      refusedUntil = now + wait;
      return;
    }
    refusedUntil = std::max(refusedUntil, now + wait);
    wait = std::min(2 * wait, SignInThrottle::MaxWait);
  }
};

}  // namespace

struct SignInThrottle::Impl {
  explicit Impl(Options options) : clock(std::move(options.clock)), start(clock()) {}

  Duration now() const { return clock().Sub(start); }

  void erase(std::list<Entry>::iterator e) {
    index.erase(e->key);
    entries.erase(e);
  }

  // find is the entry of key, or none; a forgotten one is removed on the way.
  std::optional<std::list<Entry>::iterator> find(const std::string& key, Duration t) {
    const auto it = index.find(key);
    if (it == index.end()) {
      return std::nullopt;
    }
    if (it->second->forgettable(t)) {
      erase(it->second);
      return std::nullopt;
    }
    return it->second;
  }

  const timeutil::Clock clock;
  const timeutil::Time start;
  mutable std::mutex mu;
  std::list<Entry> entries;                                                // by last failure, oldest first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index;  // keys are the entries'
};

SignInThrottle::SignInThrottle(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
SignInThrottle::~SignInThrottle() = default;

std::unique_ptr<SignInThrottle> SignInThrottle::New() { return New(Options{}); }

std::unique_ptr<SignInThrottle> SignInThrottle::New(Options options) {
  return std::unique_ptr<SignInThrottle>(new SignInThrottle(std::move(options)));
}

SignInThrottle::Verdict SignInThrottle::Check(std::string_view client) {
  const std::string key = keyOf(client);
  const Duration t = impl_->now();
  const std::lock_guard lock(impl_->mu);
  const auto found = impl_->find(key, t);
  if (!found || t >= (*found)->refusedUntil) {
    return {};
  }
  Entry& e = **found;
  const Duration wait = e.wait;
  e.refusedUntil = t + wait;
  e.wait = std::min(2 * wait, MaxWait);
  const Verdict v{.refused = true, .retryAfterSeconds = ceilSeconds(wait), .first = !e.announced};
  e.announced = true;
  return v;
}

void SignInThrottle::Failed(std::string_view client) {
  std::string key = keyOf(client);
  const Duration t = impl_->now();
  const std::lock_guard lock(impl_->mu);
  auto& entries = impl_->entries;
  // Entries are in order of their last failure, so the forgotten ones are at the front.
  while (!entries.empty() && entries.front().forgettable(t)) {
    impl_->erase(entries.begin());
  }
  std::list<Entry>::iterator e;
  if (const auto found = impl_->find(key, t)) {
    e = *found;
    entries.splice(entries.end(), entries, e);
  } else {
    if (impl_->index.size() >= MaxAddresses) {
      impl_->erase(entries.begin());
    }
    e = entries.emplace(entries.end(), std::move(key));
    impl_->index.emplace(e->key, e);
  }
  e->fail(t);
}

void SignInThrottle::Succeeded(std::string_view client) {
  const std::string key = keyOf(client);
  const std::lock_guard lock(impl_->mu);
  if (const auto it = impl_->index.find(key); it != impl_->index.end()) {
    impl_->erase(it->second);
  }
}

std::size_t SignInThrottle::Addresses() const {
  const std::lock_guard lock(impl_->mu);
  return impl_->index.size();
}

}  // namespace vantrel::auth
