#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/error.hpp"
#include "platform/timeutil/time.hpp"

namespace vantrel::log {

// The structured logger of both programs: one line per event on standard error,
//   2006/01/02 15:04:05 LEVEL message key=value key=value
// formatted into a buffer of its own and written with one write(2). Safe for concurrent use;
// its own serialisation is always innermost, so callers may log while holding their locks.
// Logging never throws and a line of up to 8 KiB allocates nothing, so a thread short of
// memory can still report it; a longer line that finds no memory is written cut at 8 KiB.

enum class Level { Debug, Info, Warn, Error };

namespace internal {
struct FieldWriter;
}  // namespace internal

// EachText is a list of texts that a field visits rather than holds, for a caller whose texts
// live in a store of its own (a form's values of one key): no list is built for the line. It
// refers to visit, which is called as visit(emit) and calls emit(std::string_view) once per
// text, in order; like a Field it lives only within the call's argument list.
class EachText {
 public:
  using Sink = void (*)(void* context, std::string_view text);

  template <class F>
  explicit EachText(const F& visit) : visit_(&visit), run_(&run<F>) {}

  void Visit(void* context, Sink sink) const { run_(visit_, context, sink); }

 private:
  template <class F>
  static void run(const void* visit, void* context, Sink sink) {
    (*static_cast<const F*>(visit))([context, sink](std::string_view text) { sink(context, text); });
  }

  const void* visit_;
  void (*run_)(const void* visit, void* context, Sink sink);
};

// Field is one key/value pair of a line. It only refers to its value, so fields are built
// in the call's argument list and never outlive it.
class Field {
 public:
  enum class Kind { Text, Int, Uint, Float, Duration, Time, TextList, EachText };

  Field(std::string_view key, std::string_view v) : key_(key), kind_(Kind::Text), text_(v) {}
  Field(std::string_view key, const std::string& v) : Field(key, std::string_view(v)) {}
  Field(std::string_view key, const char* v) : Field(key, std::string_view(v)) {}
  Field(std::string_view key, const vantrel::Error& e) : Field(key, std::string_view(e.Message())) {}
  template <std::signed_integral I>
  Field(std::string_view key, I v) : key_(key), kind_(Kind::Int), int_(v) {}
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  Field(std::string_view key, U v) : key_(key), kind_(Kind::Uint), uint_(v) {}
  Field(std::string_view key, double v) : key_(key), kind_(Kind::Float), float_(v) {}
  Field(std::string_view key, timeutil::Duration v) : key_(key), kind_(Kind::Duration), int_(v.count()) {}
  Field(std::string_view key, const timeutil::Time& v) : key_(key), kind_(Kind::Time), time_(&v) {}
  Field(std::string_view key, std::span<const std::string> v) : key_(key), kind_(Kind::TextList), list_(v) {}
  // Written as a TextList of the texts visited.
  Field(std::string_view key, const EachText& v) : key_(key), kind_(Kind::EachText), each_(&v) {}

  std::string_view Key() const { return key_; }
  Kind GetKind() const { return kind_; }
  // AppendValue appends the value in its line form (text quoted when the rule asks for it).
  void AppendValue(std::string& out) const;

 private:
  friend struct internal::FieldWriter;
  std::string_view key_;
  Kind kind_;
  union {
    std::string_view text_;
    std::int64_t int_;
    std::uint64_t uint_;
    double float_;
    const timeutil::Time* time_;
    std::span<const std::string> list_;
    const EachText* each_;
  };
};

using Fields = std::initializer_list<Field>;

// What the inline calls below need; not for callers.
namespace internal {
inline std::atomic<int> minLevel{static_cast<int>(Level::Info)};
void writeLine(Level level, std::string_view message, Fields fields) noexcept;
std::string formatLine(Level level, std::string_view message, Fields fields) noexcept;
}  // namespace internal

// SetLevel sets the minimum level written (Info until set); both programs set the level of
// their -log-level option (Debug unless given) at start, before their first line.
void SetLevel(Level level);
Level GetLevel();
// Enabled is the check every line passes first, inline at the call, so that a line below the
// level costs one relaxed load and is never formatted. The call's arguments are still
// evaluated: a field's value should be at hand, not computed for the line.
inline bool Enabled(Level level) {
  return static_cast<int>(level) >= internal::minLevel.load(std::memory_order_relaxed);
}

// ParseLevel reads a level by its option name: "debug", "info", "warn" or "error", in lower
// case only; nullopt for any other text. LevelNames lists those names, lowest level first.
std::optional<Level> ParseLevel(std::string_view name);
std::span<const std::string> LevelNames();

// SetOutput directs lines to another file descriptor (standard error, 2, by default).
void SetOutput(int fd);

// AppendLine formats one whole line, line feed included, as written at instant now.
void AppendLine(std::string& out, const timeutil::Time& now, Level level, std::string_view message,
                Fields fields);

// Write formats one line at the current time and writes it, if its level is enabled; a line
// the output refuses is dropped, as there is nowhere left to report it.
inline void Write(Level level, std::string_view message, Fields fields = {}) noexcept {
  if (Enabled(level)) internal::writeLine(level, message, fields);
}

// Prepared is a line formatted ahead and written later by Write, so that a caller can format
// before taking a lock of its own and only write while holding it. The line keeps the time of
// Prepare. It owns its text, so it may be kept, moved and written on any thread, alongside
// any number of other prepared lines. A line that finds no memory to be kept in is dropped.
class Prepared {
 public:
  void Write() const noexcept;

 private:
  explicit Prepared(std::string line) : line_(std::move(line)) {}
  friend Prepared Prepare(Level level, std::string_view message, Fields fields) noexcept;
  std::string line_;  // empty when the level was not enabled at Prepare, or memory was short
};

// Prepare formats one line for a later Prepared::Write, if its level is enabled.
inline Prepared Prepare(Level level, std::string_view message, Fields fields = {}) noexcept {
  if (!Enabled(level)) return Prepared(std::string());
  return Prepared(internal::formatLine(level, message, fields));
}

inline void Debug(std::string_view message, Fields fields = {}) noexcept {
  Write(Level::Debug, message, fields);
}
inline void Info(std::string_view message, Fields fields = {}) noexcept {
  Write(Level::Info, message, fields);
}
inline void Warn(std::string_view message, Fields fields = {}) noexcept {
  Write(Level::Warn, message, fields);
}
inline void Error(std::string_view message, Fields fields = {}) noexcept {
  Write(Level::Error, message, fields);
}

}  // namespace vantrel::log
