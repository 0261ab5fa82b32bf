#include "platform/http/recorder.hpp"

namespace vantrel::http {
namespace {

Status peerGone() { return Fail("write tcp 127.0.0.1:80->192.0.2.1:1234: broken pipe"); }

}  // namespace

void Recorder::WriteHeader(int status) {
  if (!code_) {
    code_ = status;
  }
}

Status Recorder::Write(std::string_view bytes) {
  if (failed_) {
    return peerGone();
  }
  WriteHeader(200);
  if (bytes.empty()) {
    return {};
  }
  if (!BodyAllowed(*code_)) {
    return Fail("http: request method or response status code does not allow body");
  }
  if (body_.empty() && !headers_.Get("Content-Type")) {
    headers_.Set("Content-Type", DetectContentType(bytes));
  }
  const std::size_t room = failAfter_ - body_.size();
  if (bytes.size() > room) {
    body_.append(bytes.substr(0, room));
    failed_ = true;
    return peerGone();
  }
  body_.append(bytes);
  return {};
}

Status Recorder::Flush() {
  ++flushes_;
  if (failed_) {
    return peerGone();
  }
  WriteHeader(200);
  return {};
}

}  // namespace vantrel::http
