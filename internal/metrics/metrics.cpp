/*
 * Collects the figures that the exposition prints and serves them on a scrape. Report answers are
 * counted from two sides: a middleware that watches the status a handler writes, and a hook for
 * requests the server refuses before routing; both add to the same atomic counters. Process
 * figures are read afresh from procfs and the resource limits, each on its own, so that one
 * unreadable source leaves the others standing. The handler gathers all of this into a Server
 * value before it streams the text, and a separate check decides whether a path may be used for
 * it.
 */
#include "internal/metrics/metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/log/log.hpp"

namespace vantrel::metrics {
namespace {

// StatusRecorder passes an answer on and remembers its status.
class StatusRecorder final : public http::ResponseWriter {
 public:
  explicit StatusRecorder(http::ResponseWriter& next) : next_(next) {}

  http::HeaderMap& Headers() override { return next_.Headers(); }
  void WriteHeader(int status) override {
    // The first status wins, as it is the one the client sees: 400 followed by 200 counts as 400.
    // Later calls are still passed on.
    if (!status_) {
      status_ = status;
    }
    next_.WriteHeader(status);
  }
  Status Write(std::string_view bytes) override {
    // A body without a status implies 200, so a WriteHeader after it must not change the count.
    if (!status_) {
      status_ = 200;
    }
    return next_.Write(bytes);
  }
  Status Flush() override { return next_.Flush(); }

  // Answered is the status the client gets: 200 when the handler wrote none.
  int Answered() const { return status_.value_or(200); }

 private:
  // Borrowed for the length of one request; the recorder lives on the middleware's stack.
  http::ResponseWriter& next_;
  // Empty until the first status or body.
  std::optional<int> status_;
};

// Gives nullopt only when the file cannot be opened; an empty file gives an empty string. It reads
// to the end of the stream instead of asking for the size, which procfs files report as zero.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// statFields splits /proc/PID/stat after the command name, which may hold spaces and
// parentheses: the result's element 0 is field 3 (state).
std::vector<std::string_view> statFields(std::string_view stat) {
  std::vector<std::string_view> fields;
  // The last ')' ends the command name even if the name holds one itself: in "7 (a) b) S 1" the
  // fields start at "S".
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) {
    return fields;
  }
  stat.remove_prefix(close + 1);
  while (!stat.empty()) {
    // The line feed counts as a separator too, so the one at the end of the file adds no field.
    const std::size_t start = stat.find_first_not_of(" \n");
    if (start == std::string_view::npos) {
      break;
    }
    stat.remove_prefix(start);
    const std::size_t end = stat.find_first_of(" \n");
    // These are views into the caller's text, which must outlive the result. With no separator
    // left, end is npos and substr takes the rest.
    fields.push_back(stat.substr(0, end));
    stat.remove_prefix(end == std::string_view::npos ? stat.size() : end);
  }
  return fields;
}

// Accepts a number only if it fills the whole text: an empty string, a sign, a trailing line feed
// or an overflow all give nullopt.
std::optional<std::uint64_t> parseUint(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return v;
}

// Looks for the "btime" line of procfs stat, which holds the boot time in Unix seconds. Without
// such a line the result is nullopt, and the process start time stays absent.
std::optional<std::uint64_t> bootTime(const std::string& procDir) {
  const std::optional<std::string> stat = readFile(procDir + "/stat");
  if (!stat) {
    return std::nullopt;
  }
  std::string_view rest = *stat;
  for (std::size_t at = 0; at != std::string_view::npos;) {
    const std::size_t end = rest.find('\n', at);
    const std::string_view line = rest.substr(at, end == std::string_view::npos ? end : end - at);
    if (line.starts_with("btime ")) {
      return parseUint(line.substr(6));
    }
    // After a final line feed, at equals the text's size; substr then gives an empty line and the
    // next search ends the loop.
    at = end == std::string_view::npos ? end : end + 1;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> openFDs(const std::string& procDir) {
  DIR* dir = ::opendir((procDir + "/self/fd").c_str());
  if (dir == nullptr) {
    return std::nullopt;
  }
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and ".."; each other entry is one descriptor. With 0, 1 and 2 open, opendir adds a
    // fourth, so the count is 4 and the result 3.
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  ::closedir(dir);
  return count - 1;  // not the descriptor that reads the directory
}

}  // namespace

void ReportCounter::Count(int status) {
  std::optional<Result> result;
  switch (status) {
    case 200:
      result = Result::Stored;
      break;
    case 400:
    case 413:
    case 431:
      result = Result::Rejected;
      break;
    case 401:
      result = Result::Unauthorized;
      break;
    case 503:
      result = Result::Limited;
      break;
    default:
      break;
  }
  if (result) {
    // Relaxed order is enough, as no other data is published through the counters.
    counts_[static_cast<std::size_t>(*result)].fetch_add(1, std::memory_order_relaxed);
  }
}

// Each result is loaded by itself, so a scrape that reads all five may see reports counted in
// between.
std::uint64_t ReportCounter::Get(Result result) const {
  return counts_[static_cast<std::size_t>(result)].load(std::memory_order_relaxed);
}

http::Handler ReportCounter::Middleware(http::Handler next) {
  return [this, next = std::move(next)](http::Request& r, http::ResponseWriter& w) {
    StatusRecorder recorder(w);
    // The count follows the handler's return, when the status is settled; if next throws, nothing
    // is counted.
    next(r, recorder);
    Count(recorder.Answered());
  };
}

http::RefusedHook ReportCounter::Refusals(std::string reportPath) {
  return
      [this, reportPath = std::move(reportPath)](std::string_view method, std::string_view path, int status) {
        if (method != "POST" || path != reportPath) {
          return;
        }
        // A 503 from the server means busy, while Count would file it as the agent limit, so it is
        // counted here directly.
        if (status == 503) {
          counts_[static_cast<std::size_t>(Result::Busy)].fetch_add(1, std::memory_order_relaxed);
        } else {
          Count(status);
        }
      };
}

Process ReadProcess(const std::string& procDir) {
  Process p;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  // The check on ticks covers a failed sysconf, which returns -1, and keeps the divisions below
  // sound.
  if (const std::optional<std::string> stat = readFile(procDir + "/self/stat"); stat && ticks > 0) {
    // Fields 14 and 15 (utime, stime) and 22 (starttime, ticks after boot).
    const std::vector<std::string_view> f = statFields(*stat);
    // Field n of the file sits at index n - 3, so 22 is at 19, the highest index used here.
    if (f.size() > 19) {
      const auto utime = parseUint(f[11]);
      const auto stime = parseUint(f[12]);
      if (utime && stime) {
        // At 100 ticks a second, 150 user and 50 system ticks make 2.0 seconds.
        p.CPUSeconds = static_cast<double>(*utime + *stime) / static_cast<double>(ticks);
      }
      const auto start = parseUint(f[19]);
      if (const auto boot = bootTime(procDir); start && boot) {
        p.StartTimeSeconds =
            static_cast<double>(*boot) + static_cast<double>(*start) / static_cast<double>(ticks);
      }
    }
  }
  // The second number is the resident size in pages: "1000 256 ..." with pages of 4096 bytes gives
  // 1048576.
  if (const std::optional<std::string> statm = readFile(procDir + "/self/statm"); statm && page > 0) {
    std::string_view fields = *statm;
    const std::size_t first = fields.find(' ');
    if (first != std::string_view::npos) {
      fields.remove_prefix(first + 1);
      if (const auto pages = parseUint(fields.substr(0, fields.find_first_of(" \n")))) {
        p.ResidentBytes = *pages * static_cast<std::uint64_t>(page);
      }
    }
  }
  p.OpenFDs = openFDs(procDir);
  // Does not depend on procDir. An unlimited setting has no number to show, so the figure stays
  // absent.
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    p.MaxFDs = static_cast<std::uint64_t>(limit.rlim_cur);
  }
  return p;
}

std::unique_ptr<Handler> Handler::New(const store::Store& registry, const auth::Manager& sessions,
                                      const ReportCounter& reports, Options options) {
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<Handler>(new Handler(registry, sessions, reports, std::move(options)));
}

void Handler::Metrics(http::Request& r, http::ResponseWriter& w) const {
  log::Debug("Incoming metrics request",
             {{"method", r.Method()}, {"path", r.Path()}, {"remoteAddr", r.RemoteAddr()}});
  // Both vectors must stay alive until the exposition is done, since it only gets spans over them.
  const std::vector<store::AgentRef> agents = registry_.GetAllAgents();
  const std::vector<store::Deletion> deletions = registry_.GetRecentDeletions();
  Server server;
  for (std::size_t i = 0; i < ReportCounter::ResultCount; ++i) {
    // The cast relies on the enum running from 0 to ResultCount - 1 without gaps.
    server.Reports[i] = reports_.Get(static_cast<ReportCounter::Result>(i));
  }
  server.Sessions = sessions_.ValidSessions();
  // Without a counter the figure stays 0, and its family is still written.
  if (options_.turnWaits != nullptr) {
    server.TurnWaits = options_.turnWaits->load(std::memory_order_relaxed);
  }
  if (options_.alerts) {
    server.Alerts = options_.alerts();
  }
  // A view into options_, which lives as long as the handler.
  server.Version = options_.version;
  server.Proc = options_.process();
  // Set before the first Write, because the headers go out with it.
  w.Headers().Set("Content-Type", ContentType);
  // A failed write means the client has gone; there is no one left to tell.
  (void)WriteExposition(agents, deletions, server, options_.clock(),
                        [&w](std::string_view text) { return w.Write(text); });
}

std::optional<std::string> CheckPath(std::string_view path, const http::Router& router) {
  // This also refuses the empty path.
  if (!path.starts_with('/')) {
    return "must start with \"/\"";
  }
  if (path.find_first_of("{}") != std::string_view::npos) {
    return "must not hold \"{\" or \"}\"";
  }
  // Has matches patterns too: with "/api/agents/{id}" registered, "/api/agents/web-1" is refused.
  if (router.Has(path)) {
    return "path of an existing route";
  }
  return std::nullopt;
}

}  // namespace vantrel::metrics
