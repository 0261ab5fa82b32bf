#include "platform/http/values.hpp"

#include <algorithm>
#include <stdexcept>

namespace vantrel::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// appendUnescaped appends the decoding of in to out (Unescape's rules); false on a broken
// escape, with out then holding part of it.
bool appendUnescaped(std::string& out, std::string_view in, bool plusAsSpace) {
  const std::string_view special = plusAsSpace ? std::string_view("%+") : std::string_view("%");
  while (!in.empty()) {
    const std::size_t at = in.find_first_of(special);
    out.append(in.substr(0, at));
    if (at == std::string_view::npos) {
      break;
    }
    if (in[at] == '+') {
      out.push_back(' ');
      in.remove_prefix(at + 1);
      continue;
    }
    if (at + 2 >= in.size()) {
      return false;
    }
    const int hi = hexValue(in[at + 1]);
    const int lo = hexValue(in[at + 2]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    in.remove_prefix(at + 3);
  }
  return true;
}

// Offsets and lengths are 32 bits: forms are bounded by the body limit far below that. end is
// where a field's text ends; its offset and lengths are smaller.
void checkEnd(std::size_t end) {
  if (end > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("form values too large");
  }
}

std::uint32_t u32(std::size_t n) { return static_cast<std::uint32_t>(n); }

}  // namespace

bool FieldCount::Take(std::string_view key) {
  if (exceeded_) {
    return false;
  }
  if (Uncounted(key)) {
    return true;
  }
  if (left_ == 0) {
    exceeded_ = true;
    return false;
  }
  --left_;
  return true;
}

void Values::Add(std::string_view key, std::string_view value) {
  const std::size_t offset = text_.size();
  checkEnd(offset + key.size() + value.size());
  text_.append(key).append(value);
  fields_.push_back({u32(offset), u32(key.size()), u32(value.size())});
}

std::string_view Values::Get(std::string_view key) const {
  for (const Field& f : fields_) {
    if (keyOf(f) == key) {
      return valueOf(f);
    }
  }
  return {};
}

std::vector<std::string_view> Values::GetAll(std::string_view key) const {
  std::vector<std::string_view> out;
  Each(key, [&out](std::string_view v) { out.push_back(v); });
  return out;
}

bool Values::Has(std::string_view key) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return keyOf(f) == key; });
}

std::vector<std::pair<std::string_view, std::string_view>> Values::Pairs() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  out.reserve(fields_.size());
  for (const Field& f : fields_) {
    out.emplace_back(keyOf(f), valueOf(f));
  }
  return out;
}

std::optional<std::string> Unescape(std::string_view in, bool plusAsSpace) {
  std::string out;
  out.reserve(in.size());
  if (!appendUnescaped(out, in, plusAsSpace)) {
    return std::nullopt;
  }
  return out;
}

bool AppendQuery(Values& values, std::string_view raw, FieldCount& count) {
  if (raw.empty()) {
    return true;
  }
  std::string& text = values.text_;
  // Decoded text is never longer than raw, so one allocation holds it. The records are
  // reserved for as many fields as raw can hold within the cap: for a body of empty fields
  // that is the cap, not one per "&", and an uncounted field takes its key's bytes at least.
  text.reserve(text.size() + raw.size());
  const auto pairs = static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '&')) + 1;
  const std::size_t counted = count.left_ < pairs ? count.left_ + 1 : pairs;
  const std::size_t uncounted = count.uncounted_.empty() ? 0 : raw.size() / (count.uncounted_.size() + 1) + 1;
  values.fields_.reserve(values.fields_.size() + std::min(pairs, counted + uncounted));

  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    const std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty()) {
      continue;
    }
    const std::size_t eq = pair.find('=');
    const std::string_view rawKey = pair.substr(0, eq);
    const std::string_view rawValue = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    // The key is decoded in place at the end of the text and taken back if the pair is left out.
    const std::size_t start = text.size();
    const bool keyDecoded = appendUnescaped(text, rawKey, true);
    const std::string_view key = keyDecoded ? std::string_view(text).substr(start) : std::string_view{};
    if (!count.Take(key)) {
      text.resize(start);
      return false;
    }
    const std::size_t keyLen = text.size() - start;
    if (!keyDecoded || pair.find(';') != std::string_view::npos || !appendUnescaped(text, rawValue, true)) {
      text.resize(start);
      continue;
    }
    checkEnd(text.size());
    values.fields_.push_back({u32(start), u32(keyLen), u32(text.size() - start - keyLen)});
  }
  return true;
}

void AppendQuery(Values& values, std::string_view raw) {
  FieldCount unlimited = FieldCount::Unlimited();
  AppendQuery(values, raw, unlimited);
}

Values ParseQuery(std::string_view raw) {
  Values values;
  AppendQuery(values, raw);
  return values;
}

}  // namespace vantrel::http
