#include "platform/html/writer.hpp"

#include <algorithm>
#include <utility>

namespace vantrel::html {

namespace {

// replacement gives the entity of a byte that must not reach the page as it is, else "".
constexpr std::string_view replacement(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '\'':
      return "&#39;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&#34;";
    default:
      return {};
  }
}

}  // namespace

Writer::Writer(Sink sink, std::size_t bufferSize)
    : sink_(std::move(sink)),
      capacity_(std::max<std::size_t>(bufferSize, 1)),
      buffer_(std::make_unique_for_overwrite<char[]>(capacity_)) {}

bool Writer::send(std::string_view chunk) {
  if (auto st = sink_(chunk); !st) {
    failed_ = st.error();
    used_ = 0;
    return false;
  }
  return true;
}

void Writer::rawSlow(std::string_view markup) {
  if (failed_) return;
  while (!markup.empty()) {
    // Whole chunks straight from the caller's text, without copying them through the buffer.
    if (used_ == 0 && markup.size() >= capacity_) {
      if (!send(markup.substr(0, capacity_))) return;
      markup.remove_prefix(capacity_);
      continue;
    }
    const std::size_t n = std::min(capacity_ - used_, markup.size());
    append(markup.substr(0, n));
    markup.remove_prefix(n);
    if (used_ == capacity_) {
      if (!send({buffer_.get(), used_})) return;
      used_ = 0;
    }
  }
}

void Writer::textSlow(std::string_view value) {
  if (failed_) return;
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const std::string_view entity = replacement(value[i]);
    if (entity.empty()) continue;
    Raw(value.substr(start, i - start));
    Raw(entity);
    start = i + 1;
  }
  Raw(value.substr(start));
}

Status Writer::Flush() {
  if (!failed_ && used_ != 0 && send({buffer_.get(), used_})) used_ = 0;
  return Outcome();
}

void AppendEscaped(std::string& out, std::string_view value) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const std::string_view entity = replacement(value[i]);
    if (entity.empty()) continue;
    out.append(value.substr(start, i - start)).append(entity);
    start = i + 1;
  }
  out.append(value.substr(start));
}

std::string EscapeString(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  AppendEscaped(out, value);
  return out;
}

}  // namespace vantrel::html
