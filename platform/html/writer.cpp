#include "platform/html/writer.hpp"

#include <algorithm>
#include <utility>

namespace vantrel::html {

Writer::Writer(Sink sink, std::size_t bufferSize)
    : sink_(std::move(sink)),
      capacity_(std::max<std::size_t>(bufferSize, 1)),
      buffer_(std::make_unique_for_overwrite<char[]>(capacity_)) {}

Status Writer::send(std::string_view chunk) {
  if (auto st = sink_(chunk); !st) {
    failed_ = st.error();
    used_ = 0;
    return st;
  }
  return {};
}

Status Writer::rawSlow(std::string_view markup) {
  if (failed_) return Fail(*failed_);
  while (!markup.empty()) {
    // Whole chunks straight from the caller's text, without copying them through the buffer.
    if (used_ == 0 && markup.size() >= capacity_) {
      if (auto st = send(markup.substr(0, capacity_)); !st) return st;
      markup.remove_prefix(capacity_);
      continue;
    }
    const std::size_t n = std::min(capacity_ - used_, markup.size());
    append(markup.substr(0, n));
    markup.remove_prefix(n);
    if (used_ == capacity_) {
      if (auto st = send({buffer_.get(), used_}); !st) return st;
      used_ = 0;
    }
  }
  return {};
}

Status Writer::textSlow(std::string_view value) {
  if (failed_) return Fail(*failed_);
  // Pieces go through Raw, so the first failing one latches and stops the rest.
  Status st;
  text::EscapeHTMLPieces(value, [&](std::string_view piece) {
    st = Raw(piece);
    return st.has_value();
  });
  return st;
}

Status Writer::Flush() {
  if (failed_) return Fail(*failed_);
  if (used_ == 0) return {};
  if (auto st = send({buffer_.get(), used_}); !st) return st;
  used_ = 0;
  return {};
}

}  // namespace vantrel::html
