#include "internal/stats/stats.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <boost/json/basic_parser_impl.hpp>

#include "platform/strconv/strconv.hpp"
#include "platform/text/text.hpp"

namespace vantrel::stats {

namespace {

using boost::json::error_code;
using boost::json::string_view;

// Nesting bound of a report, the report object itself included. The parser recurses once per
// level on the caller's stack, which in the server is the handler stack lent for the request
// (http::HandlerStackBytes, 256 KiB): about 60 bytes a level optimised, 200 unoptimised and
// 400 under AddressSanitizer. So this bound, not the stack, limits the depth: 128 levels skip
// any plausible ignored value and stay far from the end of that stack.
constexpr std::size_t maxDepth = 128;

enum class FieldID { None, CPUUsage, RAMUsage, RAMTotal, DiskUsage, DiskTotal, Timestamp, Hostname };

struct FieldSpec {
  std::string_view key;
  FieldID id;
};

constexpr std::array<FieldSpec, 7> fieldSpecs{{
    {"cpu_usage", FieldID::CPUUsage},
    {"ram_usage", FieldID::RAMUsage},
    {"ram_total", FieldID::RAMTotal},
    {"disk_usage", FieldID::DiskUsage},
    {"disk_total", FieldID::DiskTotal},
    {"timestamp", FieldID::Timestamp},
    {"hostname", FieldID::Hostname},
}};

std::string_view keyOf(FieldID id) {
  for (const FieldSpec& entry : fieldSpecs) {
    if (entry.id == id) {
      return entry.key;
    }
  }
  return "report";
}

// The kind of value a field takes, for messages.
std::string_view wantedOf(FieldID id) {
  switch (id) {
    case FieldID::None:
      return "object";
    case FieldID::CPUUsage:
      return "number";
    case FieldID::RAMUsage:
    case FieldID::RAMTotal:
    case FieldID::DiskUsage:
    case FieldID::DiskTotal:
      return "unsigned integer";
    case FieldID::Timestamp:
      return "RFC 3339 time string";
    case FieldID::Hostname:
      return "string";
  }
  return "value";
}

// foldedEqual compares a received key with a field key (lower-case ASCII) under Unicode simple
// case folding. For these keys only ASCII letters, U+017F (long s) and U+212A (Kelvin sign)
// fold onto a key letter.
bool foldedEqual(std::string_view key, std::string_view field) {
  std::size_t i = 0;
  for (const char want : field) {
    if (i >= key.size()) {
      return false;
    }
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (text::ToLower(static_cast<char>(c)) != want) {
        return false;
      }
      ++i;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

FieldID matchKey(std::string_view key) {
  for (const FieldSpec& entry : fieldSpecs) {
    if (entry.key == key) {
      return entry.id;
    }
  }
  for (const FieldSpec& entry : fieldSpecs) {
    if (foldedEqual(key, entry.key)) {
      return entry.id;
    }
  }
  return FieldID::None;
}

// hexUnit reads the four hex digits of a "\u" escape that start at text[at].
std::optional<unsigned> hexUnit(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) {
    return std::nullopt;
  }
  unsigned unit = 0;
  const auto [ptr, ec] = std::from_chars(text.data() + at, text.data() + at + 4, unit, 16);
  if (ec != std::errc() || ptr != text.data() + at + 4) {
    return std::nullopt;
  }
  return unit;
}

// replaceLoneSurrogates rewrites every "\u" escape of a UTF-16 surrogate that is not half of
// a high-low pair as "\ufffd": the parser refuses such escapes, but they are valid JSON and
// read as U+FFFD like any other invalid text. The rewrite keeps the length, so offsets in
// error messages stay true. Returns nothing when the body holds no such escape (the common
// report has no backslash at all).
std::optional<std::string> replaceLoneSurrogates(std::string_view body) {
  std::optional<std::string> out;
  std::size_t at = body.find('\\');
  while (at != std::string_view::npos && at + 1 < body.size()) {
    // Every escape is skipped whole, so the "u" of an escaped backslash is never taken for one.
    std::size_t next = at + 2;
    if (body[at + 1] == 'u') {
      if (const auto unit = hexUnit(body, at + 2); unit && *unit >= 0xD800 && *unit <= 0xDFFF) {
        next = at + 6;
        bool paired = false;
        if (*unit <= 0xDBFF && body.substr(at + 6, 2) == "\\u") {
          const auto low = hexUnit(body, at + 8);
          paired = low && *low >= 0xDC00 && *low <= 0xDFFF;
        }
        if (paired) {
          next = at + 12;
        } else {
          if (!out) {
            out.emplace(body);
          }
          out->replace(at + 2, 4, "fffd");
        }
      }
    }
    at = body.find('\\', next);
  }
  return out;
}

// parseFloat reads a JSON number literal (already checked by the parser) as a double,
// correctly rounded. Underflow reads as zero; overflow has no finite value.
std::optional<double> parseFloat(const std::string& literal) {
  const double value = std::strtod(literal.c_str(), nullptr);
  if (!std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::uint64_t> parseCount(std::string_view literal) {
  if (literal.empty()) {
    return std::nullopt;
  }
  for (const char c : literal) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  std::uint64_t value = 0;
  const char* end = literal.data() + literal.size();
  const auto [ptr, ec] = std::from_chars(literal.data(), end, value);
  if (ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return value;
}

// ReportHandler receives the parser's events for one report. Depth 1 holds the report's own
// keys; everything deeper belongs to an ignored value. The first misfit stops the parse.
class ReportHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Stats stats;
  std::optional<Error> failure;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  // The report itself is an object; none of its fields is.
  bool on_object_begin(error_code& ec) {
    if (readingField()) {
      return reject(ec, "object");
    }
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(error_code& ec) {
    if (wanted()) {
      return reject(ec, "array");
    }
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(string_view s, std::size_t, error_code&) {
    if (depth_ == 1) {
      key_.append(s.data(), s.size());
    }
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    if (depth_ == 1) {
      key_.append(s.data(), s.size());
      field_ = matchKey(key_);
      key_.clear();
    }
    return true;
  }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    if (wanted()) {
      text_.append(s.data(), s.size());
    }
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code& ec) {
    if (!wanted()) {
      return true;
    }
    text_.append(s.data(), s.size());
    // Most strings are valid already and are read in place, without a copy.
    std::string sanitized;
    const bool valid = text::ValidUTF8(text_);
    if (!valid) {
      sanitized = text::SanitizeUTF8(text_);
    }
    const std::string_view value = valid ? std::string_view(text_) : std::string_view(sanitized);
    const ClearOnExit clearText{text_};
    switch (field_) {
      case FieldID::Hostname:
        stats.Hostname.assign(value);
        return true;
      case FieldID::Timestamp:
        // The server only validates the agent's clock: any RFC 3339 year is accepted, and
        // one a Time cannot hold (before 1677, after 2262) is kept as the zero Time.
        if (timeutil::ValidRFC3339(value)) {
          stats.Timestamp = timeutil::ParseRFC3339(value).value_or(timeutil::Time());
          return true;
        }
        return fail(ec, "json: cannot parse " + quoteShort(value) + " as timestamp (RFC 3339 time)");
      case FieldID::None:
      case FieldID::CPUUsage:
      case FieldID::RAMUsage:
      case FieldID::RAMTotal:
      case FieldID::DiskUsage:
      case FieldID::DiskTotal:
        break;
    }
    return reject(ec, "string");
  }

  bool on_number_part(string_view s, error_code&) {
    if (wanted()) {
      text_.append(s.data(), s.size());
    }
    return true;
  }
  bool on_int64(std::int64_t, string_view s, error_code& ec) { return number(s, ec); }
  bool on_uint64(std::uint64_t, string_view s, error_code& ec) { return number(s, ec); }
  bool on_double(double, string_view s, error_code& ec) { return number(s, ec); }

  bool on_bool(bool, error_code& ec) { return wanted() ? reject(ec, "bool") : true; }
  // null leaves the field as it is, and at the top stands for an empty report.
  bool on_null(error_code&) { return true; }

  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  struct ClearOnExit {
    std::string& text;
    ~ClearOnExit() { text.clear(); }
  };

  // readingField: the value now being read is that of a known key of the report.
  bool readingField() const { return depth_ == 1 && field_ != FieldID::None; }
  // wanted: the value now being read is the report itself or one of its fields.
  bool wanted() const { return depth_ == 0 || readingField(); }

  bool number(string_view s, error_code& ec) {
    if (!wanted()) {
      return true;
    }
    text_.append(s.data(), s.size());
    const std::string literal = std::move(text_);
    text_.clear();
    if (field_ == FieldID::CPUUsage) {
      if (auto v = parseFloat(literal)) {
        stats.CPUUsage = *v;
        return true;
      }
    } else if (std::uint64_t* count = countOf(field_)) {
      if (auto v = parseCount(literal)) {
        *count = *v;
        return true;
      }
    }
    return reject(ec, quoteShort(literal));
  }

  std::uint64_t* countOf(FieldID id) {
    switch (id) {
      case FieldID::RAMUsage:
        return &stats.RAMUsage;
      case FieldID::RAMTotal:
        return &stats.RAMTotal;
      case FieldID::DiskUsage:
        return &stats.DiskUsage;
      case FieldID::DiskTotal:
        return &stats.DiskTotal;
      case FieldID::None:
      case FieldID::CPUUsage:
      case FieldID::Timestamp:
      case FieldID::Hostname:
        break;
    }
    return nullptr;
  }

  // reject records that what was found does not fit the value being read.
  bool reject(error_code& ec, std::string_view found) {
    const FieldID target = depth_ == 0 ? FieldID::None : field_;
    std::string message = "json: cannot decode ";
    message.append(found).append(" into ").append(keyOf(target));
    message.append(" (").append(wantedOf(target)).append(")");
    return fail(ec, std::move(message));
  }

  bool fail(error_code& ec, std::string message) {
    failure = Error(std::move(message));
    ec = boost::json::error::exception;
    return false;
  }

  static std::string quoteShort(std::string_view text) {
    std::string out = "\"";
    out.append(text::LogCut(text)).append(text.size() > text::LogCutBytes ? "...\"" : "\"");
    return out;
  }

  int depth_ = 0;
  FieldID field_ = FieldID::None;
  std::string key_;
  std::string text_;
};

}  // namespace

Result<Stats> Decode(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Fail("json: empty body");
  }
  boost::json::parse_options options;
  options.max_depth = maxDepth;
  options.allow_invalid_utf8 = true;  // bad bytes become U+FFFD, as the writer does
  boost::json::basic_parser<ReportHandler> parser(options);
  const std::optional<std::string> rewritten = replaceLoneSurrogates(body);
  const std::string_view text = rewritten ? std::string_view(*rewritten) : body;
  error_code ec;
  // Only the first value is read: the parser stops where it ends.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  ReportHandler& h = parser.handler();
  if (h.failure) {
    return Fail(std::move(*h.failure));
  }
  if (ec) {
    std::string message =
        ec == boost::json::error::incomplete ? "json: unexpected end of input" : "json: syntax error";
    message.append(" at offset ").append(std::to_string(used));
    if (ec != boost::json::error::incomplete) {
      message.append(" (").append(ec.message()).append(")");
    }
    return Fail(std::move(message));
  }
  return std::move(h.stats);
}

}  // namespace vantrel::stats
