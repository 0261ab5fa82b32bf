// The two kinds of line of the registry's file: how they are written, and how they are read
// back strictly (every key known, none missing or repeated, every value of its kind).

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <boost/json/basic_parser_impl.hpp>

#include "internal/state/state.hpp"
#include "platform/json/writer.hpp"
#include "platform/strconv/strconv.hpp"
#include "platform/text/text.hpp"

namespace vantrel::state {

namespace {

using boost::json::error_code;
using JSONView = boost::json::string_view;

// The most keys a line of this version may name (a record's ten, of which it holds eight).
constexpr std::size_t maxKeys = 10;

// FlatHandler collects the keys and values of one JSON object whose values are all strings or
// numbers, as the lines of the file are. Numbers are kept as their literal text, so that they
// are read back exactly; strings as their decoded bytes. Anything else stops the parse.
class FlatHandler {
 public:
  // The parser refuses larger objects, keys and strings itself, so a line holds at most this.
  static constexpr std::size_t max_object_size = maxKeys;
  static constexpr std::size_t max_array_size = 0;
  static constexpr std::size_t max_key_size = 64;
  static constexpr std::size_t max_string_size = MaxLineBytes;

  struct Field {
    std::string key;
    std::string text;
    bool number = false;
  };
  std::array<Field, maxKeys> fields;
  std::size_t used = 0;
  std::optional<std::string> failure;

  void clear() {
    used = 0;
    failure.reset();
    depth_ = 0;
    for (Field& f : fields) {
      f.key.clear();
      f.text.clear();
    }
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code& ec) {
    if (depth_++ > 0) return fail(ec, "a value is an object");
    return true;
  }
  bool on_object_end(std::size_t, error_code&) { return true; }
  bool on_array_begin(error_code& ec) {
    return fail(ec, depth_ == 0 ? "not an object" : "a value is an array");
  }
  bool on_array_end(std::size_t, error_code&) { return true; }

  bool on_key_part(JSONView s, std::size_t, error_code& ec) { return key(s, ec); }
  bool on_key(JSONView s, std::size_t, error_code& ec) {
    if (!key(s, ec)) return false;
    ++used;  // the value that follows goes to this key
    return true;
  }
  bool on_string_part(JSONView s, std::size_t, error_code& ec) { return value(s, false, ec); }
  bool on_string(JSONView s, std::size_t, error_code& ec) { return value(s, false, ec); }
  bool on_number_part(JSONView s, error_code& ec) { return value(s, true, ec); }
  bool on_int64(std::int64_t, JSONView s, error_code& ec) { return value(s, true, ec); }
  bool on_uint64(std::uint64_t, JSONView s, error_code& ec) { return value(s, true, ec); }
  bool on_double(double, JSONView s, error_code& ec) { return value(s, true, ec); }
  bool on_bool(bool, error_code& ec) {
    return fail(ec, depth_ == 0 ? "not an object" : "a value is true or false");
  }
  bool on_null(error_code& ec) { return fail(ec, depth_ == 0 ? "not an object" : "a value is null"); }
  bool on_comment_part(JSONView, error_code&) { return true; }
  bool on_comment(JSONView, error_code&) { return true; }

 private:
  bool key(JSONView s, error_code& ec) {
    if (used == fields.size()) return fail(ec, "more than " + std::to_string(fields.size()) + " keys");
    fields[used].key.append(s.data(), s.size());
    return true;
  }
  bool value(JSONView s, bool number, error_code& ec) {
    if (depth_ == 0) return fail(ec, "not an object");
    Field& f = fields[used - 1];
    f.text.append(s.data(), s.size());
    f.number = number;
    return true;
  }
  bool fail(error_code& ec, std::string message) {
    failure = std::move(message);
    ec = boost::json::error::exception;
    return false;
  }

  int depth_ = 0;
};

// LineParser reads one line as a flat object, reusing its parser and its buffers from line to
// line: a file of a million records allocates little beyond the records themselves.
class LineParser {
 public:
  LineParser() : parser_(options()) {}

  Result<std::span<const FlatHandler::Field>> Parse(std::string_view line) {
    parser_.reset();
    FlatHandler& h = parser_.handler();
    h.clear();
    error_code ec;
    const std::size_t used = parser_.write_some(false, line.data(), line.size(), ec);
    if (h.failure) return Fail(std::move(*h.failure));
    if (ec) {
      std::string message = "not a JSON object: ";
      message.append(ec == boost::json::error::incomplete ? "unexpected end" : ec.message());
      message.append(" at offset ").append(std::to_string(used));
      return Fail(std::move(message));
    }
    if (used != line.size()) return Fail("text after the object at offset " + std::to_string(used));
    return std::span<const FlatHandler::Field>(h.fields.data(), h.used);
  }

 private:
  static boost::json::parse_options options() {
    boost::json::parse_options o;
    o.max_depth = 2;  // the line's own object, and one more for the handler to name
    return o;
  }
  boost::json::basic_parser<FlatHandler> parser_;
};

LineParser& parser() {
  thread_local LineParser p;
  return p;
}

std::string quoteKey(std::string_view key) { return strconv::Quote(text::LogCut(key)); }

// parseCount reads an unsigned 64-bit integer literal: digits only, no sign, fraction or
// exponent.
std::optional<std::uint64_t> parseCount(std::string_view literal) {
  if (literal.empty() || literal.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::uint64_t value = 0;
  const char* end = literal.data() + literal.size();
  const auto [ptr, ec] = std::from_chars(literal.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Fields reads the keys of one line against the keys its kind of line has.
template <std::size_t N>
class Fields {
 public:
  Fields(std::span<const FlatHandler::Field> fields, const std::array<std::string_view, N>& keys)
      : fields_(fields), keys_(keys) {}

  // Check finds each field's key: an unknown or repeated key is an error.
  Status Check() {
    for (const FlatHandler::Field& f : fields_) {
      std::size_t k = 0;
      while (k < N && keys_[k] != f.key) ++k;
      if (k == N) return Fail("unknown key " + quoteKey(f.key));
      if (at_[k] != nullptr) return Fail("key " + quoteKey(f.key) + " given twice");
      at_[k] = &f;
    }
    return {};
  }
  Result<std::string_view> Text(std::size_t k) const {
    if (at_[k] == nullptr) return Fail("missing key " + quoteKey(keys_[k]));
    if (at_[k]->number) return Fail(quoteKey(keys_[k]) + " is not a string");
    return std::string_view(at_[k]->text);
  }
  Result<std::uint64_t> Count(std::size_t k) const {
    if (at_[k] == nullptr) return Fail("missing key " + quoteKey(keys_[k]));
    const std::optional<std::uint64_t> value = at_[k]->number ? parseCount(at_[k]->text) : std::nullopt;
    if (!value) return Fail(quoteKey(keys_[k]) + " is not an unsigned 64-bit integer");
    return *value;
  }
  Result<double> Float(std::size_t k) const {
    if (at_[k] == nullptr) return Fail("missing key " + quoteKey(keys_[k]));
    // The parser has checked the literal's form; strtod rounds it correctly, so the shortest
    // form written reads back as the same double, the sign of zero included.
    const double value = std::strtod(at_[k]->text.c_str(), nullptr);
    if (!at_[k]->number || !std::isfinite(value)) return Fail(quoteKey(keys_[k]) + " is not a finite number");
    return value;
  }
  Result<timeutil::Time> Time(std::size_t k) const {
    Result<std::string_view> text = Text(k);
    if (!text) return Fail(text.error());
    std::optional<timeutil::Time> t = timeutil::ParseRFC3339(*text);
    if (!t) return Fail(quoteKey(keys_[k]) + " is not an RFC 3339 time");
    return *t;
  }
  // Bytes reads a text that is kept as a JSON string under plain, or in hex under hex, one of
  // the two.
  Result<std::string> Bytes(std::size_t plain, std::size_t hex) const {
    if ((at_[plain] == nullptr) == (at_[hex] == nullptr)) {
      return Fail("needs one of " + quoteKey(keys_[plain]) + " and " + quoteKey(keys_[hex]));
    }
    const std::size_t k = at_[plain] != nullptr ? plain : hex;
    Result<std::string_view> text = Text(k);
    if (!text) return Fail(text.error());
    if (k == plain) return std::string(*text);
    std::string bytes;
    if (!text::DecodeHex(*text, bytes)) return Fail(quoteKey(keys_[hex]) + " is not lower-case hex");
    return bytes;
  }

 private:
  std::span<const FlatHandler::Field> fields_;
  const std::array<std::string_view, N>& keys_;
  std::array<const FlatHandler::Field*, N> at_{};
};

enum HeaderKey { hVersion, hFormat, hWrittenAt, hAgents };
constexpr std::array<std::string_view, 4> headerKeys = {"version", "format", "written_at", "agents"};

enum RecordKey {
  rID,
  rIDHex,
  rHostname,
  rHostnameHex,
  rCPU,
  rRAMUsage,
  rRAMTotal,
  rDiskUsage,
  rDiskTotal,
  rLastSeen
};
constexpr std::array<std::string_view, 10> recordKeys = {
    "id",        "id_hex",    "hostname",   "hostname_hex", "cpu_usage",
    "ram_usage", "ram_total", "disk_usage", "disk_total",   "last_seen"};

// appendText writes "key":"text" for valid UTF-8 and "key_hex":"6869" for anything else, so that
// every byte comes back and a person reads the usual names as they are.
void appendText(std::string& out, std::string_view key, std::string_view value) {
  out.push_back('"');
  out.append(key);
  if (text::ValidUTF8(value)) {
    out.append("\":");
    json::AppendString(out, value);
  } else {
    out.append("_hex\":\"");
    text::AppendHex(out, value);
    out.push_back('"');
  }
}

void appendTime(std::string& out, const timeutil::Time& t) {
  out.push_back('"');
  timeutil::AppendRFC3339Nano(out, t);
  out.push_back('"');
}

}  // namespace

void AppendHeader(std::string& out, const timeutil::Time& writtenAt, std::uint64_t agents) {
  out.append("{\"version\":");
  strconv::AppendInt(out, Version);
  out.append(",\"format\":");
  json::AppendString(out, Format);
  out.append(",\"written_at\":");
  appendTime(out, writtenAt);
  out.append(",\"agents\":");
  strconv::AppendInt(out, agents);
  out.append("}\n");
}

void AppendRecord(std::string& out, const store::AgentStats& agent) {
  out.push_back('{');
  appendText(out, "id", agent.ID);
  out.push_back(',');
  appendText(out, "hostname", agent.Hostname);
  out.append(",\"cpu_usage\":");
  // The shortest form that reads back as the same double; the sign of zero is kept.
  strconv::AppendFloat(out, agent.CPUUsage, strconv::FloatStyle::ECMAScript);
  out.append(",\"ram_usage\":");
  strconv::AppendInt(out, agent.RAMUsage);
  out.append(",\"ram_total\":");
  strconv::AppendInt(out, agent.RAMTotal);
  out.append(",\"disk_usage\":");
  strconv::AppendInt(out, agent.DiskUsage);
  out.append(",\"disk_total\":");
  strconv::AppendInt(out, agent.DiskTotal);
  out.append(",\"last_seen\":");
  appendTime(out, agent.LastSeen);
  out.append("}\n");
}

Result<Header> DecodeHeader(std::string_view line) {
  Result<std::span<const FlatHandler::Field>> parsed = parser().Parse(line);
  if (!parsed) return Fail(parsed.error().Wrap("not a state file header"));
  // The version first and alone: every version's header holds it, and what else a newer one
  // holds is not read.
  const FlatHandler::Field* version = nullptr;
  for (const FlatHandler::Field& f : *parsed) {
    if (f.key == headerKeys[hVersion]) version = &f;
  }
  if (version == nullptr) return Fail("not a state file header: no \"version\"");
  const std::optional<std::uint64_t> v = version->number ? parseCount(version->text) : std::nullopt;
  if (!v || *v == 0) return Fail("not a state file header: \"version\" is not a positive integer");
  if (*v > Version) {
    return Fail("format version " + std::to_string(*v) + " is newer than this server reads (" +
                std::to_string(Version) +
                "): run a server that reads it, or move the file away to start empty");
  }
  Fields<4> fields(*parsed, headerKeys);
  if (Status checked = fields.Check(); !checked) return Fail(checked.error());
  Result<std::string_view> format = fields.Text(hFormat);
  if (!format) return Fail(format.error());
  if (*format != Format) return Fail("\"format\" is not " + strconv::Quote(Format));
  Result<timeutil::Time> writtenAt = fields.Time(hWrittenAt);
  if (!writtenAt) return Fail(writtenAt.error());
  Result<std::uint64_t> agents = fields.Count(hAgents);
  if (!agents) return Fail(agents.error());
  return Header{.Version = *v, .WrittenAt = *writtenAt, .Agents = *agents};
}

Result<store::AgentStats> DecodeRecord(std::string_view line) {
  Result<std::span<const FlatHandler::Field>> parsed = parser().Parse(line);
  if (!parsed) return Fail(parsed.error());
  Fields<10> fields(*parsed, recordKeys);
  if (Status checked = fields.Check(); !checked) return Fail(checked.error());
  store::AgentStats a;
  Result<std::string> id = fields.Bytes(rID, rIDHex);
  if (!id) return Fail(id.error());
  if (id->empty()) return Fail("the agent ID is empty");
  if (id->size() > store::MaxIDBytes)
    return Fail("the agent ID is longer than " + std::to_string(store::MaxIDBytes) + " bytes");
  a.ID = std::move(*id);
  Result<std::string> hostname = fields.Bytes(rHostname, rHostnameHex);
  if (!hostname) return Fail(hostname.error());
  if (hostname->size() > store::MaxHostnameBytes) {
    return Fail("the host name is longer than " + std::to_string(store::MaxHostnameBytes) + " bytes");
  }
  a.Hostname = std::move(*hostname);
  Result<double> cpu = fields.Float(rCPU);
  if (!cpu) return Fail(cpu.error());
  a.CPUUsage = *cpu;
  for (const auto& [key, field] :
       {std::pair{rRAMUsage, &a.RAMUsage}, std::pair{rRAMTotal, &a.RAMTotal},
        std::pair{rDiskUsage, &a.DiskUsage}, std::pair{rDiskTotal, &a.DiskTotal}}) {
    Result<std::uint64_t> count = fields.Count(key);
    if (!count) return Fail(count.error());
    *field = *count;
  }
  Result<timeutil::Time> lastSeen = fields.Time(rLastSeen);
  if (!lastSeen) return Fail(lastSeen.error());
  a.LastSeen = *lastSeen;
  return a;
}

}  // namespace vantrel::state
