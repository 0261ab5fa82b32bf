#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/timeutil/time.hpp"

namespace vantrel::json {

// Writer appends compact JSON (no white space between tokens) to a caller's string, inserting
// the commas itself. Value forms are fixed: unsigned integers as plain digits, floats in their
// shortest ECMAScript form (negative zero as 0), times as RFC 3339 strings with trimmed
// nanoseconds, and strings with \u003c \u003e \u0026 \u2028 \u2029 escaped and invalid UTF-8
// written as \ufffd.
//
// A non-finite float cannot be written: the writer records the failure, writes null in its
// place, and Finish() returns it ("json: unsupported value: NaN").
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void String(std::string_view value);
  void Uint(std::uint64_t value);
  void Int(std::int64_t value);
  void Float(double value);
  void Time(const timeutil::Time& value);
  void Null();

  // Finish reports whether everything written so far was representable.
  Status Finish() const;

 private:
  void beforeValue();

  std::string& out_;
  bool needComma_ = false;
  bool failed_ = false;
  std::string failure_;
};

// AppendString appends value as a JSON string literal, quotes included.
void AppendString(std::string& out, std::string_view value);

}  // namespace vantrel::json
