/*
 * Records a handler's answer in memory. Write and Flush first honour a simulated disconnect, then
 * ask start_ whether the answer is permitted, and only then update the default Content-Type, which
 * follows the growing body until it settles.
 */
#include "platform/http/recorder.hpp"

namespace vantrel::http {
namespace {

Status peerGone() { return Fail("write tcp 127.0.0.1:80->192.0.2.1:1234: broken pipe"); }

}  // namespace

void Recorder::WriteHeader(int status) { start_.WriteHeader(status); }

Status Recorder::Write(std::string_view bytes) {
  if (failed_) {
    return peerGone();
  }
  if (Status ok = start_.CheckBody(bytes); !ok) {
    return ok;
  }
  if (bytes.empty()) {
    return {};
  }
  // With a limit of 10 and 8 bytes kept, a write of 5 stores 2 and fails. A write that exactly
  // fills the room succeeds; the next non-empty one fails.
  const std::size_t room = failAfter_ - body_.size();
  const bool cut = bytes.size() > room;
  body_.append(cut ? bytes.substr(0, room) : bytes);
  defaultContentType(body_.size() >= ResponseStart::SniffBytes);
  if (cut) {
    failed_ = true;
    return peerGone();
  }
  return {};
}

Status Recorder::Flush() {
  ++flushes_;
  if (failed_) {
    return peerGone();
  }
  if (Status ok = start_.Check(); !ok) {
    return ok;
  }
  defaultContentType(true);
  return {};
}

void Recorder::defaultContentType(bool settle) {
  if (typeSettled_) {
    return;
  }
  // Set before the work below, so the settling call still makes one last update.
  typeSettled_ = settle;
  // A type the rule set earlier gives way to the one the longer body gives, unless the
  // handler has set its own since.
  if (defaultType_) {
    const auto types = headers_.GetAll("Content-Type");
    if (types.size() == 1 && types.front() == *defaultType_) {
      headers_.Del("Content-Type");
    }
    defaultType_.reset();
  }
  if (headers_.Get("Content-Type")) {
    return;
  }
  start_.DefaultContentType(headers_, body_);
  if (const auto type = headers_.Get("Content-Type")) {
    defaultType_ = std::string(*type);
  }
}

}  // namespace vantrel::http
