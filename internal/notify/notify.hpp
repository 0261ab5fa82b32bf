#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/alert/alert.hpp"
#include "internal/metrics/metrics.hpp"
#include "internal/store/store.hpp"
#include "platform/error.hpp"
#include "platform/timeutil/time.hpp"

// Delivery of the alert engine's events to the operator's targets: a webhook that takes one
// JSON document with a text line for people, and a Prometheus Alertmanager (its v2 API), which
// routes the alerts on to mail, chat and paging. Delivery runs on a thread per target, off the
// path of every request: a report only queues its events.
namespace vantrel::notify {

enum class Kind { Webhook, Alertmanager };

// Endpoint is where a target's deliveries go and the name it goes by.
struct Endpoint {
  std::string url;   // what is posted to: the webhook URL, or Alertmanager's /api/v2/alerts
  std::string name;  // scheme://host:port only: a URL's user info, path and query may hold tokens
};

// ParseEndpoint reads a target URL: http or https (any letter case) with a host and, if given,
// a port from 1 to 65535. For an Alertmanager the URL is its base ("http://127.0.0.1:9093",
// a path prefix allowed) and deliveries go to /api/v2/alerts below it. The error's text never
// holds the URL.
Result<Endpoint> ParseEndpoint(std::string_view url, Kind kind);

// WebhookDocument is one webhook delivery:
//   {"text":"LINE\nLINE","events":[{"event":"down","id":"web-1","hostname":"web-1",
//     "last_seen":"...","at":"...","text":"LINE"},...]}
// id as the JSON API writes the agent's ID, id_hex beside it where the metrics give one,
// value (the percentage) only for the usage events, times in RFC 3339. The top-level text is
// the events' lines joined with line feeds, for chat services that show only that.
std::string WebhookDocument(std::span<const alert::Event> events);

// AlertmanagerDocument is the body of one POST /api/v2/alerts: one alert per event, labelled
// alertname (VantrelAgentDown, VantrelDiskHigh, VantrelMemoryHigh), id (and id_hex where the
// metrics give one) and severity (critical for down, warning otherwise), annotated hostname,
// summary (the event's text) and last_seen; startsAt when the state began, and endsAt for the
// events that end one.
std::string AlertmanagerDocument(std::span<const alert::Event> events);

// Limits of one target; the defaults are those of the server.
struct Limits {
  std::size_t queue = 10'000;  // events waiting; past it the oldest are dropped
  std::size_t webhookBatch = 500;
  std::size_t alertmanagerBatch = 5'000;
  timeutil::Duration interval = std::chrono::seconds(1);  // at most one delivery per interval
  // A batch that is not full leaves once its oldest event has waited this long, so that the
  // downs of agents that went silent over a second or two leave together.
  timeutil::Duration gather = std::chrono::seconds(2);
  timeutil::Duration retryFirst = std::chrono::seconds(1);  // doubling after each failure ...
  timeutil::Duration retryMost = std::chrono::minutes(5);   // ... up to this
  timeutil::Duration resend = std::chrono::minutes(1);      // Alertmanager: every firing alert again
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds total{10000};
};

// Target delivers to one endpoint. Events wait in a bounded queue; a thread of the target's
// own takes up to a batch of them at a time, a full batch at once and a partial one once its
// oldest event has waited `gather`, at most one delivery per interval, over one connection, and retries a
// failed delivery with a doubling wait until it succeeds: every event leaves once, in the order it came,
// unless the queue overflowed. An Alertmanager target also sends every firing alert again each resend period,
// read from the engine's state at the time, in the deliveries' spare room (Alertmanager resolves alerts that
// stop arriving).
//
// Safe for concurrent use: Push takes the target's mutex for a queue operation only, and is
// never held up by a delivery.
class Target final : public alert::Outlet {
 public:
  // Post delivers one body and returns the answer's status, or fails with no answer.
  using Post = std::function<Result<long>(std::string_view body)>;
  struct Options {
    Kind kind = Kind::Webhook;
    Endpoint endpoint;
    // An Alertmanager's resends read the engine's firing alerts; must outlive the target.
    const alert::Engine* engine = nullptr;
    Limits limits{};
    // null: post to endpoint.url as JSON with our HTTP client, within limits' connect and total.
    Post post = nullptr;
  };

  static Result<std::unique_ptr<Target>> New(Options options);
  // Start begins to deliver, on a thread of the target's own: in a program that takes its
  // signals on one thread of its choosing, start it once they are blocked. Events pushed before
  // wait in the queue.
  void Start();
  ~Target() override;
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  void Push(const alert::Event& event) override;
  void Hold() override;
  void Release() override;

  const Endpoint& Where() const { return options_.endpoint; }
  metrics::Alerts::Target Figures() const;

 private:
  explicit Target(Options options);
  void run(std::stop_token stop);

  const Options options_;
  const std::size_t batch_;

  mutable std::mutex mu_;  // guards what follows, up to the counters
  std::condition_variable_any wake_;
  struct Queued {
    alert::Event event;
    std::uint64_t seq;
    std::chrono::steady_clock::time_point queued;
  };
  std::deque<Queued> queue_;
  std::uint64_t nextSeq_ = 0;
  int holds_ = 0;
  bool changed_ = false;   // the thread has something new to look at
  bool dropping_ = false;  // the queue has overflowed since it last had room: one WARN an episode

  std::atomic<std::uint64_t> delivered_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::atomic<std::uint64_t> dropped_{0};

  std::jthread thread_;  // stopped first
};

// Alerting is the server's alerting as its options ask for it: one engine and a target for
// each URL given.
class Alerting {
 public:
  struct Options {
    timeutil::Duration after = std::chrono::minutes(1);
    std::uint64_t diskPercent = 0;
    std::uint64_t memoryPercent = 0;
    std::optional<Endpoint> webhook;
    std::optional<Endpoint> alertmanager;
    timeutil::Clock clock = timeutil::Time::Now;
  };

  static Result<std::unique_ptr<Alerting>> New(Options options);
  // The registry that tells the watcher must be gone, or quiet, by then.
  ~Alerting();
  Alerting(const Alerting&) = delete;
  Alerting& operator=(const Alerting&) = delete;

  // Watcher is what the registry tells its changes; hand it to the Store before Start.
  store::Watcher* Watcher() { return engine_.get(); }
  // Start takes the agents that the registry held at start (see alert::Engine::Start) and
  // begins to check and deliver, on threads of its own: once the process's signals are blocked.
  void Start(std::span<const store::AgentRef> loaded, std::optional<timeutil::Time> writtenAt);
  // Names lists the targets' names, for the start-up line.
  std::vector<std::string> Names() const;
  metrics::Alerts Figures() const;

 private:
  Alerting() = default;
  std::unique_ptr<alert::Engine> engine_;
  std::vector<std::unique_ptr<Target>> targets_;
};

}  // namespace vantrel::notify
