/*
 * Turns a series of calls into compact JSON appended to the caller's string. One flag, with no
 * stack, places the commas: a key or value writes one if something precedes it in its container,
 * opening a container or writing a key clears the flag, and closing a container sets it. Callers
 * must therefore balance their begin and end calls and follow each key with one value. The first
 * float that JSON cannot hold is remembered for Finish while writing goes on.
 */
#include "platform/json/writer.hpp"

#include <array>
#include <cmath>

#include "platform/strconv/strconv.hpp"

namespace vantrel::json {
namespace {

// plainBytes marks the ASCII bytes a JSON string carries as they are.
constexpr std::array<bool, 256> plainBytes = [] {
  std::array<bool, 256> plain{};
  // Bytes from 0x80 up stay false, so AppendString decodes them as UTF-8 before it lets them
  // through.
  for (int b = 0x20; b < 0x80; ++b) plain[b] = true;
  for (unsigned char b : {'"', '\\', '<', '>', '&'}) plain[b] = false;
  return plain;
}();

bool plainByte(unsigned char b) { return plainBytes[b]; }

}  // namespace

void AppendString(std::string& out, std::string_view value) {
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < value.size();) {
    const auto b = static_cast<unsigned char>(value[i]);
    if (plainByte(b)) {
      ++i;
      continue;
    }
    std::string_view escape;
    char unicode[6] = {'\\', 'u', '0', '0', 0, 0};
    std::size_t size = 1;
    if (b < 0x80) {
      switch (b) {
        case '"':
          escape = "\\\"";
          break;
        case '\\':
          escape = "\\\\";
          break;
        case '\b':
          escape = "\\b";
          break;
        case '\f':
          escape = "\\f";
          break;
        case '\n':
          escape = "\\n";
          break;
        case '\r':
          escape = "\\r";
          break;
        case '\t':
          escape = "\\t";
          break;
        default:
          unicode[4] = strconv::LowerHexDigits[b >> 4];
          unicode[5] = strconv::LowerHexDigits[b & 0xF];
          escape = std::string_view(unicode, sizeof unicode);
      }
    } else {
      const strconv::Rune r = strconv::DecodeRune(value.substr(i));
      if (!r.valid) {
        escape = "\\ufffd";
      } else if (r.value == 0x2028) {
        escape = "\\u2028";
      } else if (r.value == 0x2029) {
        escape = "\\u2029";
      } else {
        // Stepping over the whole sequence keeps its continuation bytes from being decoded alone;
        // it stays in the run.
        i += r.size;
        continue;
      }
      size = r.size;
    }
    out.append(value.substr(run, i - run));
    out.append(escape);
    i += size;
    run = i;
  }
  out.append(value.substr(run));
  out.push_back('"');
}

void Writer::beforeValue() {
  if (needComma_) out_.push_back(',');
  needComma_ = true;
}

void Writer::BeginObject() {
  beforeValue();
  out_.push_back('{');
  needComma_ = false;
}

void Writer::EndObject() {
  out_.push_back('}');
  // An empty object leaves the flag clear, yet [{},{}] needs its comma, so it is set here.
  needComma_ = true;
}

void Writer::BeginArray() {
  beforeValue();
  out_.push_back('[');
  needComma_ = false;
}

void Writer::EndArray() {
  out_.push_back(']');
  needComma_ = true;
}

void Writer::Key(std::string_view key) {
  beforeValue();
  AppendString(out_, key);
  out_.push_back(':');
  // The value must follow the colon without a comma; its own beforeValue sets the flag again.
  needComma_ = false;
}

void Writer::String(std::string_view value) {
  beforeValue();
  AppendString(out_, value);
}

void Writer::Uint(std::uint64_t value) {
  beforeValue();
  strconv::AppendInt(out_, value);
}

void Writer::Int(std::int64_t value) {
  beforeValue();
  strconv::AppendInt(out_, value);
}

void Writer::Float(double value) {
  beforeValue();
  if (!std::isfinite(value)) {
    if (!failed_) {
      failed_ = true;
      failure_ = "json: unsupported value: ";
      strconv::AppendFloat(failure_, value, strconv::FloatStyle::General);
    }
    // A null in the value's place keeps the text well-formed, so later calls can go on as usual.
    out_.append("null");
    return;
  }
  // Negative zero is written "0", as ECMAScript's number-to-text conversion writes it.
  strconv::AppendFloat(out_, value == 0 ? 0.0 : value, strconv::FloatStyle::ECMAScript);
}

void Writer::Time(const timeutil::Time& value) {
  beforeValue();
  out_.push_back('"');
  timeutil::AppendRFC3339Nano(out_, value);
  out_.push_back('"');
}

void Writer::Null() {
  beforeValue();
  out_.append("null");
}

Status Writer::Finish() const {
  if (failed_) return Fail(failure_);
  return {};
}

}  // namespace vantrel::json
