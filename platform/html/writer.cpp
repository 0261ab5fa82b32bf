#include "platform/html/writer.hpp"

#include <algorithm>
#include <utility>

namespace vantrel::html {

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
  // Pieces go through Raw, so the first failing one latches and stops the rest.
  text::EscapeHTMLPieces(value, [&](std::string_view piece) {
    Raw(piece);
    return !failed_;
  });
}

Status Writer::Flush() {
  if (!failed_ && used_ != 0 && send({buffer_.get(), used_})) used_ = 0;
  return Outcome();
}

}  // namespace vantrel::html
