#include "platform/log/log.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>
#include <mutex>
#include <type_traits>

#include "platform/fd/fd.hpp"
#include "platform/log/flood.hpp"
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

// A line is formatted into a buffer of its thread's, so that logging allocates nothing: a
// thread that fails for want of memory can still say so. A longer line is formatted on the
// heap; with no memory for that either, it is written cut at the buffer's end.
constexpr std::size_t lineBytes = 8192;
// Trivially destructible, so its first use on a thread registers nothing with the C library
// (a thread_local with a destructor would, and that registration allocates).
thread_local char lineBuffer[lineBytes];

// FixedLine formats into a fixed buffer: it keeps what fits, always with room for the final
// line feed, and says when something did not.
class FixedLine {
 public:
  FixedLine(char* data, std::size_t size) : begin_(data), at_(data), end_(data + size - 1) {}

  void push_back(char c) {
    if (at_ < end_) {
      *at_++ = c;
    } else {
      cut_ = true;
    }
  }
  void append(std::string_view text) {
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(end_ - at_));
    at_ = std::copy_n(text.data(), n, at_);
    cut_ = cut_ || n < text.size();
  }
  void appendEscaped(std::string_view text) {
    at_ = strconv::PutEscaped(at_, end_, text);
    cut_ = cut_ || !text.empty();
  }

  bool Cut() const { return cut_; }
  // Text is the line as formatted, whole unless Cut.
  std::string_view Text() const { return {begin_, static_cast<std::size_t>(at_ - begin_)}; }
  // CutLine is what fitted of a line that was cut, ended with its line feed.
  std::string_view CutLine() const {
    *at_ = '\n';
    return {begin_, static_cast<std::size_t>(at_ - begin_) + 1};
  }

 private:
  char* begin_;
  char* at_;
  char* end_;
  bool cut_ = false;
};

void appendEscaped(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out.resize(start + 4 * text.size());  // a byte takes at most four: \xNN
  char* const end = strconv::PutEscaped(out.data() + start, out.data() + out.size(), text);
  out.resize(static_cast<std::size_t>(end - out.data()));
}
void appendEscaped(FixedLine& out, std::string_view text) { out.appendEscaped(text); }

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

template <typename Out>
void appendText(Out& out, std::string_view text) {
  if (strconv::NeedsQuoting(text)) {
    out.push_back('"');
    appendEscaped(out, text);
    out.push_back('"');
  } else {
    out.append(text);
  }
}

// appendPrefix appends "2006/01/02 15:04:05 LEVEL ".
template <typename Out>
void appendPrefix(Out& out, const timeutil::Time& now, Level level) {
  char clock[timeutil::MaxFormBytes];
  out.append(std::string_view(clock, timeutil::PutSlashedDateTime(clock, now)));
  out.push_back(' ');
  out.append(levelWord(level));
  out.push_back(' ');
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

namespace internal {

struct FieldWriter {
  template <typename Out>
  static void Append(Out& out, const Field& f) {
    // Room for the longest of the bounded forms: numbers, durations and times.
    char form[std::max(
        {std::size_t{24}, strconv::MaxFloatBytes, timeutil::MaxDurationBytes, timeutil::MaxFormBytes})];
    const auto put = [&](char* end) {
      out.append(std::string_view(form, static_cast<std::size_t>(end - form)));
    };
    switch (f.kind_) {
      case Field::Kind::Text:
        appendText(out, f.text_);
        return;
      case Field::Kind::Int:
        put(std::to_chars(form, form + sizeof form, f.int_).ptr);
        return;
      case Field::Kind::Uint:
        put(std::to_chars(form, form + sizeof form, f.uint_).ptr);
        return;
      case Field::Kind::Float:
        put(strconv::PutFloat(form, f.float_, strconv::FloatStyle::General));
        return;
      case Field::Kind::Duration:
        put(timeutil::PutDuration(form, timeutil::Duration(f.int_)));
        return;
      case Field::Kind::Time:
        put(timeutil::PutRFC3339Millis(form, *f.time_));
        return;
      case Field::Kind::TextList: {
        const std::span<const std::string> list = f.list_;
        appendList(out, list.size(), list.size() == 1 ? std::string_view(list[0]) : std::string_view(),
                   [&](auto&& item) {
                     for (const std::string& text : list) item(text);
                   });
        return;
      }
      case Field::Kind::EachText: {
        // Visited twice: once to learn the rule's answer, once to write.
        struct First {
          std::size_t count = 0;
          std::string_view text;
        } first;
        f.each_->Visit(&first, [](void* context, std::string_view text) {
          auto& seen = *static_cast<First*>(context);
          if (seen.count++ == 0) seen.text = text;
        });
        appendList(out, first.count, first.text, [&](auto&& item) {
          using Item = std::remove_reference_t<decltype(item)>;
          f.each_->Visit(&item,
                         [](void* context, std::string_view text) { (*static_cast<Item*>(context))(text); });
        });
        return;
      }
    }
  }

 private:
  // appendList writes a list of count texts, the first of them first, that forEach(item) hands
  // to item one by one, as "[a b]". The bracketed list is one text value and follows the text
  // rule as a whole: two items or more hold a space, and as the brackets and spaces need no
  // escape, each item is escaped on its own.
  template <typename Out, typename ForEach>
  static void appendList(Out& out, std::size_t count, std::string_view first, const ForEach& forEach) {
    const bool quoted = count > 1 || (count == 1 && !first.empty() && strconv::NeedsQuoting(first));
    if (quoted) out.push_back('"');
    out.push_back('[');
    bool separate = false;
    auto item = [&](std::string_view text) {
      if (separate) out.push_back(' ');
      separate = true;
      if (quoted) {
        appendEscaped(out, text);
      } else {
        out.append(text);
      }
    };
    forEach(item);
    out.push_back(']');
    if (quoted) out.push_back('"');
  }
};

}  // namespace internal

namespace {

template <typename Out>
void appendLine(Out& out, const timeutil::Time& now, Level level, std::string_view message, Fields fields) {
  appendPrefix(out, now, level);
  out.append(message);
  for (const Field& field : fields) {
    out.push_back(' ');
    out.append(field.Key());
    out.push_back('=');
    internal::FieldWriter::Append(out, field);
  }
  out.push_back('\n');
}

}  // namespace

void Field::AppendValue(std::string& out) const { internal::FieldWriter::Append(out, *this); }

void SetLevel(Level level) { internal::minLevel.store(static_cast<int>(level), std::memory_order_relaxed); }

Level GetLevel() { return static_cast<Level>(internal::minLevel.load(std::memory_order_relaxed)); }

namespace {
// In the order of Level.
const std::string levelNames[] = {"debug", "info", "warn", "error"};
}  // namespace

std::optional<Level> ParseLevel(std::string_view name) {
  for (std::size_t i = 0; i < std::size(levelNames); ++i) {
    if (name == levelNames[i]) return static_cast<Level>(i);
  }
  return std::nullopt;
}

std::span<const std::string> LevelNames() { return levelNames; }

void SetOutput(int fd) {
  outputKind.store(classify(fd), std::memory_order_relaxed);
  outputFd.store(fd, std::memory_order_relaxed);
}

void AppendLine(std::string& out, const timeutil::Time& now, Level level, std::string_view message,
                Fields fields) {
  appendLine(out, now, level, message, fields);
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

}  // namespace

namespace internal {

// heldBack is true for a WARN or ERROR line of a request past its message's share (flood.hpp).
bool heldBack(Level level, std::string_view message) noexcept {
  return level >= Level::Warn && InRequest() && !Admit(message);
}

void writeLine(Level level, std::string_view message, Fields fields) noexcept {
  if (heldBack(level, message)) {
    return;
  }
  const timeutil::Time now = localNow();
  FixedLine line(lineBuffer, sizeof lineBuffer);
  appendLine(line, now, level, message, fields);
  if (!line.Cut()) {
    emit(line.Text());
    return;
  }
  try {
    std::string whole;
    appendLine(whole, now, level, message, fields);
    emit(whole);
  } catch (...) {
    emit(line.CutLine());  // no memory for the whole line: what fitted
  }
}

std::string formatLine(Level level, std::string_view message, Fields fields) noexcept {
  if (heldBack(level, message)) {
    return std::string();
  }
  const timeutil::Time now = localNow();
  FixedLine line(lineBuffer, sizeof lineBuffer);
  appendLine(line, now, level, message, fields);
  try {
    if (!line.Cut()) {
      return std::string(line.Text());
    }
    std::string whole;
    appendLine(whole, now, level, message, fields);
    return whole;
  } catch (...) {
    return std::string();  // no memory to keep the line in: it is dropped
  }
}

}  // namespace internal

void Prepared::Write() const noexcept {
  if (!line_.empty()) emit(line_);
}

}  // namespace vantrel::log
