#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/auth.hpp"
#include "internal/store/store.hpp"
#include "platform/error.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"
#include "platform/text/writer.hpp"
#include "platform/timeutil/time.hpp"

// The Prometheus text exposition (format 0.0.4) of the registry and of the server itself.
// Agents are written straight from a registry snapshot, one line at a time through a bounded
// buffer, so a scrape never holds a second copy of the fleet or its whole text.
namespace vantrel::metrics {

inline constexpr std::string_view ContentType = "text/plain; version=0.0.4; charset=utf-8";

// ReportCounter counts the answers of the report route by their status. Safe for concurrent
// use; counting is one relaxed atomic increment.
class ReportCounter {
 public:
  enum class Result { Stored, Rejected, Unauthorized, Limited, Busy };
  static constexpr std::size_t ResultCount = 5;

  // Count files one answer of the route: 200 stored; 400, 413 and 431 rejected; 401
  // unauthorized; 503 limited (the agent limit). Other statuses are not counted.
  void Count(int status);
  std::uint64_t Get(Result result) const;

  // Middleware observes the status each wrapped handler answers with (200 when it writes a
  // body or nothing without a status) and counts it; the answer itself is passed on as is.
  // Put it first in the report route's group, so that answers of later middleware count too.
  // The counter must outlive the handler.
  http::Handler Middleware(http::Handler next);
  // Refusals is the server's hook for the answers it makes before any route runs (413, 431,
  // 400, and 503 "server busy", counted as busy): those of POST on reportPath (the raw path,
  // as the router matches a literal route) are counted. The counter must outlive the hook.
  http::RefusedHook Refusals(std::string reportPath);

 private:
  std::array<std::atomic<std::uint64_t>, ResultCount> counts_{};
};

// Process holds the process_* figures; a figure that could not be read is absent, and its
// family is then left out of the exposition.
struct Process {
  std::optional<double> CPUSeconds;
  std::optional<std::uint64_t> ResidentBytes;
  std::optional<std::uint64_t> OpenFDs;
  std::optional<std::uint64_t> MaxFDs;
  std::optional<double> StartTimeSeconds;
};

// ReadProcess reads this process's figures from procDir ("/proc" on a real system):
// self/stat (CPU time, start time), self/statm (resident pages), self/fd (open descriptors),
// stat (boot time), and the RLIMIT_NOFILE soft limit.
Process ReadProcess(const std::string& procDir = "/proc");

// Alerts holds the figures of the alerts for one scrape (internal/alert).
struct Alerts {
  struct Count {
    std::string_view Event;  // down, up, ...
    std::uint64_t Raised = 0;
  };
  struct Target {
    std::string Name;  // the URL's scheme, host and port
    std::uint64_t Delivered = 0;
    std::uint64_t Failed = 0;
    std::uint64_t Dropped = 0;
    std::uint64_t Queued = 0;
  };
  std::vector<Count> Events;
  std::vector<Target> Targets;
};

// Server holds the server's own figures for one scrape.
struct Server {
  std::array<std::uint64_t, ReportCounter::ResultCount> Reports{};  // by ReportCounter::Result
  std::size_t Sessions = 0;
  std::uint64_t TurnWaits = 0;            // requests that waited for a handler stack or for body room
  std::optional<metrics::Alerts> Alerts;  // only while alerts are on
  std::string_view Version;
  Process Proc;
};

// BufferBytes is how much text the exposition holds before it hands it to the sink, at the end
// of the line that reaches it (text::Writer's SendIfFull).
inline constexpr std::size_t BufferBytes = 4096;

// WriteExposition writes every family with its # HELP and # TYPE lines: the seven per-agent
// gauges (labels id and hostname, and id_hex, the ID's bytes in lower-case hex, for an ID
// that is not valid UTF-8; online by the dashboard's 15-second rule at now), then
// vantrel_agent_deleted_timestamp_seconds, one per deletion (labels id and id_hex as above),
// vantrel_agents (the snapshot's size), vantrel_reports_total, vantrel_sessions,
// vantrel_http_turn_waits_total, the vantrel_alert_* families when the server has Alerts (one
// series per target name: targets of the same name are added up), vantrel_build_info and the
// process_* families. The sink gets the text one piece at a time (the response's Write); its
// first failure ends the exposition and is returned.
Status WriteExposition(std::span<const store::AgentRef> agents, std::span<const store::Deletion> deletions,
                       const Server& server, const timeutil::Time& now, const text::Sink& sink);

// AppendLabelValue appends value escaped for a label value between double quotes: backslash,
// double quote and line feed as \\ \" \n; bytes that are not valid UTF-8 as U+FFFD. Returns
// whether value was valid UTF-8, that is whether the label reads back as value itself.
bool AppendLabelValue(std::string& out, std::string_view value);

// IDHex is the id_hex label of an agent ID: its bytes in lower-case hex for an ID whose id label
// does not read back as the ID (one that is not valid UTF-8), else empty. The alerts label
// their agents by it too, so that they group with the series of the same agents.
std::string IDHex(std::string_view id);

// Handler answers GET on the metrics path. It reads the registry, the session manager and the
// counter, which must outlive it; safe for concurrent use.
class Handler {
 public:
  struct Options {
    std::string version;
    timeutil::Clock clock = timeutil::Time::Now;
    std::function<Process()> process = [] { return ReadProcess(); };
    // The server's count of requests that waited for a turn; may be null.
    const std::atomic<std::uint64_t>* turnWaits = nullptr;
    // The figures of the alerts; empty while alerts are off.
    std::function<metrics::Alerts()> alerts = nullptr;
  };

  static std::unique_ptr<Handler> New(const store::Store& registry, const auth::Manager& sessions,
                                      const ReportCounter& reports, Options options);

  // Metrics logs DEBUG "Incoming metrics request" (method, path, remoteAddr), takes one
  // snapshot of the registry and of its recent deletions and streams the exposition with
  // ContentType. A client that goes
  // away ends the answer; nothing else can fail.
  void Metrics(http::Request& r, http::ResponseWriter& w) const;

 private:
  Handler(const store::Store& registry, const auth::Manager& sessions, const ReportCounter& reports,
          Options options)
      : registry_(registry), sessions_(sessions), reports_(reports), options_(std::move(options)) {}

  const store::Store& registry_;
  const auth::Manager& sessions_;
  const ReportCounter& reports_;
  const Options options_;
};

// CheckPath is the rule for the -metrics-path option: the reason a path is refused (it does
// not start with "/", holds a route parameter's braces, or is a path that a route of router
// already answers under some method), or nullopt when it may be used.
std::optional<std::string> CheckPath(std::string_view path, const http::Router& router);

}  // namespace vantrel::metrics
