#include "platform/log/log.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>

#include "platform/fd/fd.hpp"
#include "platform/strconv/strconv.hpp"
#include "platform/timeutil/duration.hpp"

namespace vantrel::log {
namespace {

std::atomic<int> outputFd{2};
// Guards only the write itself, so lines never interleave; formatting happens outside it.
// Outputs whose kernel side already keeps each write(2) whole need no lock of ours.
// Adaptive: a writer spins briefly while the holder is inside its write(2), which is far
// shorter than sleeping on the futex and being woken.
pthread_mutex_t writeMutex = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;

enum class OutputKind { Unknown, Whole, PipeWhole, Locked };
std::atomic<OutputKind> outputKind{OutputKind::Unknown};

// classify says how writes to fd stay whole: /dev/null and regular files opened for appending
// (each write lands whole at the end) always, a pipe for lines up to PIPE_BUF, anything else
// (a terminal, a socket, a file written at its offset, which threads could overwrite) only
// under writeMutex.
OutputKind classify(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return OutputKind::Locked;
  if (S_ISREG(st.st_mode)) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_APPEND) != 0 ? OutputKind::Whole : OutputKind::Locked;
  }
  if (S_ISFIFO(st.st_mode)) return OutputKind::PipeWhole;
  if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)) return OutputKind::Whole;
  return OutputKind::Locked;
}

// A buffer that grew past this for one huge line is given back afterwards.
constexpr std::size_t kKeptCapacity = 64 * 1024;

std::string_view levelWord(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "?";
}

void appendText(std::string& out, std::string_view text) {
  if (strconv::NeedsQuoting(text)) {
    strconv::AppendQuoted(out, text);
  } else {
    out.append(text);
  }
}

// appendPrefix appends "2006/01/02 15:04:05 LEVEL ".
void appendPrefix(std::string& out, const timeutil::Time& now, Level level) {
  timeutil::AppendSlashedDateTime(out, now);
  out.push_back(' ');
  out.append(levelWord(level)).push_back(' ');
}

// localNow reads the wall clock in the local zone. The zone's offset is looked up once per
// second on each thread, which keeps lines cheap and still follows a change of offset.
timeutil::Time localNow() {
  thread_local time_t cachedSecond = std::numeric_limits<time_t>::min();
  thread_local int cachedOffset = 0;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec != cachedSecond) {
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    cachedOffset = static_cast<int>(local.tm_gmtoff);
    cachedSecond = ts.tv_sec;
  }
  return timeutil::Time::FromUnix(static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec,
                                  cachedOffset);
}

}  // namespace

void Field::AppendValue(std::string& out) const {
  switch (kind_) {
    case Kind::Text:
      appendText(out, text_);
      return;
    case Kind::Int:
      strconv::AppendInt(out, int_);
      return;
    case Kind::Uint:
      strconv::AppendInt(out, uint_);
      return;
    case Kind::Float:
      strconv::AppendFloat(out, float_, strconv::FloatStyle::General);
      return;
    case Kind::Duration:
      timeutil::AppendDuration(out, timeutil::Duration(int_));
      return;
    case Kind::Time:
      timeutil::AppendRFC3339Millis(out, *time_);
      return;
    case Kind::TextList: {
      // The bracketed list is one text value and follows the text rule as a whole.
      const std::size_t start = out.size();
      out.push_back('[');
      for (std::size_t i = 0; i < list_.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out.append(list_[i]);
      }
      out.push_back(']');
      if (strconv::NeedsQuoting(std::string_view(out).substr(start))) {
        thread_local std::string list;
        list.assign(out, start);
        out.resize(start);
        strconv::AppendQuoted(out, list);
      }
      return;
    }
  }
}

void SetLevel(Level level) {
  internal::minLevel.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level GetLevel() { return static_cast<Level>(internal::minLevel.load(std::memory_order_relaxed)); }

namespace {
// In the order of Level.
const std::string kLevelNames[] = {"debug", "info", "warn", "error"};
}  // namespace

std::optional<Level> ParseLevel(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kLevelNames); ++i) {
    if (name == kLevelNames[i]) return static_cast<Level>(i);
  }
  return std::nullopt;
}

std::span<const std::string> LevelNames() { return kLevelNames; }

void SetOutput(int fd) {
  outputKind.store(classify(fd), std::memory_order_relaxed);
  outputFd.store(fd, std::memory_order_relaxed);
}

void AppendLine(std::string& out, const timeutil::Time& now, Level level, std::string_view message,
                Fields fields) {
  appendPrefix(out, now, level);
  out.append(message);
  for (const Field& field : fields) {
    out.push_back(' ');
    out.append(field.Key());
    out.push_back('=');
    field.AppendValue(out);
  }
  out.push_back('\n');
}

namespace {

// emit writes one whole line with one write(2); a line the output refuses has nowhere else to
// go and is dropped.
void emit(std::string_view line) {
  const int out = outputFd.load(std::memory_order_relaxed);
  OutputKind kind = outputKind.load(std::memory_order_relaxed);
  if (kind == OutputKind::Unknown) {
    kind = classify(out);
    outputKind.store(kind, std::memory_order_relaxed);
  }
  if (kind == OutputKind::Whole || (kind == OutputKind::PipeWhole && line.size() <= PIPE_BUF)) {
    (void)fd::WriteAll(out, line);
  } else {
    pthread_mutex_lock(&writeMutex);
    (void)fd::WriteAll(out, line);
    pthread_mutex_unlock(&writeMutex);
  }
}

// A prepared line's first allocation holds a typical line whole.
constexpr std::size_t kPreparedReserve = 256;

}  // namespace

namespace internal {

void writeLine(Level level, std::string_view message, Fields fields) {
  thread_local std::string line;
  line.clear();
  AppendLine(line, localNow(), level, message, fields);
  emit(line);
  if (line.capacity() > kKeptCapacity) {
    line.clear();
    line.shrink_to_fit();
  }
}

std::string formatLine(Level level, std::string_view message, Fields fields) {
  std::string line;
  line.reserve(kPreparedReserve);
  AppendLine(line, localNow(), level, message, fields);
  return line;
}

}  // namespace internal

void Prepared::Write() const {
  if (!line_.empty()) emit(line_);
}

}  // namespace vantrel::log
