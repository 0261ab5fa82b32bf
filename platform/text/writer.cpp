#include "platform/text/writer.hpp"

#include <algorithm>
#include <utility>

namespace vantrel::text {

Writer::Writer(Sink sink, std::size_t bufferSize)
    : sink_(std::move(sink)), capacity_(std::max<std::size_t>(bufferSize, 1)) {
  // The room of a full buffer, left unwritten: Raw copies into it.
  buffer_.resize_and_overwrite(capacity_, [](char*, std::size_t size) { return size; });
}

bool Writer::send(std::string_view chunk) {
  if (auto st = sink_(chunk); !st) {
    failed_ = st.error();
    if (handedOut_) {
      buffer_.clear();
    } else {
      used_ = 0;
    }
    return false;
  }
  return true;
}

std::string& Writer::Buffer() {
  if (!handedOut_) {
    buffer_.resize(used_);
    used_ = capacity_;
    handedOut_ = true;
  }
  return buffer_;
}

void Writer::sendHandedOut() {
  if (!failed_ && send(buffer_)) buffer_.clear();
}

void Writer::rawSlow(std::string_view bytes) {
  if (failed_) return;
  if (handedOut_) {
    buffer_.append(bytes);
    SendIfFull();
    return;
  }
  while (!bytes.empty()) {
    // Whole chunks straight from the caller's text, without copying them through the buffer.
    if (used_ == 0 && bytes.size() >= capacity_) {
      if (!send(bytes.substr(0, capacity_))) return;
      bytes.remove_prefix(capacity_);
      continue;
    }
    const std::size_t n = std::min(capacity_ - used_, bytes.size());
    std::memcpy(buffer_.data() + used_, bytes.data(), n);
    used_ += n;
    bytes.remove_prefix(n);
    if (used_ == capacity_) {
      if (!send({buffer_.data(), used_})) return;
      used_ = 0;
    }
  }
}

Status Writer::Flush() {
  if (handedOut_) {
    if (!buffer_.empty()) sendHandedOut();
  } else if (!failed_ && used_ != 0 && send({buffer_.data(), used_})) {
    used_ = 0;
  }
  return Outcome();
}

}  // namespace vantrel::text
