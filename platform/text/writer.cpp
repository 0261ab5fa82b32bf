/*
 * Collects bytes in a buffer and passes them to a sink in chunks, keeping the first sink error,
 * after which nothing more is sent. Until handOut, used_ counts the filled part of a fixed-size
 * buffer; afterwards the string's own size does, and a chunk may exceed capacity_.
 */
#include "platform/text/writer.hpp"

#include <algorithm>
#include <utility>

namespace vantrel::text {

// Capacity is at least 1, since with 0 the loop in rawSlow would never shorten its input.
Writer::Writer(Sink sink, std::size_t bufferSize)
    : sink_(std::move(sink)), capacity_(std::max<std::size_t>(bufferSize, 1)) {
  // The room of a full buffer, left unwritten: Raw copies into it.
  buffer_.resize_and_overwrite(capacity_, [](char*, std::size_t size) { return size; });
}

void Writer::handOut() {
  // Must come before used_ is overwritten: it cuts the string to the bytes really written.
  buffer_.resize(used_);
  used_ = capacity_;
  handedOut_ = true;
  if (!failed_) sendAt_ = capacity_;
}

std::string_view Writer::pending() const {
  return handedOut_ ? std::string_view(buffer_) : std::string_view(buffer_.data(), used_);
}

void Writer::drop() {
  if (handedOut_) {
    buffer_.clear();
  } else {
    used_ = 0;
  }
}

bool Writer::send(std::string_view chunk) {
  if (auto st = sink_(chunk); !st) {
    failed_ = st.error();
    sendAt_ = 0;
    drop();
    return false;
  }
  return true;
}

bool Writer::sendPending() {
  if (failed_ || !send(pending())) return false;
  drop();
  return true;
}

bool Writer::sendFull() {
  if (handedOut_ && buffer_.size() >= capacity_) sendPending();
  return !failed_;
}

void Writer::rawSlow(std::string_view bytes) {
  if (failed_) return;
  if (handedOut_) {
    buffer_.append(bytes);
    sendFull();
    return;
  }
  // With capacity_ 4, used_ 3 and 10 bytes, 1 byte completes the buffer, two chunks of 4 go out
  // directly and 1 byte stays behind.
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
    if (used_ == capacity_ && !sendPending()) return;
  }
}

Status Writer::Flush() {
  if (!pending().empty()) sendPending();
  return Outcome();
}

}  // namespace vantrel::text
