#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http/response.hpp"

namespace vantrel::http {

// Recorder is a ResponseWriter for handler tests: it keeps the status, the headers and the body
// in memory. It follows the server's ResponseStart rule: status 200 on the first Write without
// a WriteHeader, a failing write for a status that forbids a body (1xx, 204, 304) or a code
// outside 100..999, and, when the handler set no Content-Type, the one the body's first 4096
// bytes give. The server decides that type once its buffer has filled or on Flush; the
// Recorder, which never learns when the handler is done, keeps it current with each Write
// until then. FailAfter lets a test play a client that goes away mid-answer.
//
// Headers() is the live map the handler sees, also after the header was written. One Recorder
// serves one handler call on one thread.
class Recorder final : public ResponseWriter {
 public:
  HeaderMap& Headers() override { return headers_; }
  void WriteHeader(int status) override;
  Status Write(std::string_view bytes) override;
  Status Flush() override;

  // FailAfter makes writes fail once that many body bytes were accepted: a Write that would go
  // past the limit keeps only the bytes up to it and fails, and so does every later Write and
  // Flush. FailAfter(0) fails the first Write.
  void FailAfter(std::size_t bytes) { failAfter_ = bytes; }

  // Code is the status written, or 200 when the handler wrote none.
  int Code() const { return start_.Code(); }
  bool HeaderWritten() const { return start_.Written(); }
  const std::string& Body() const { return body_; }
  const HeaderMap& Headers() const { return headers_; }
  // Flushes counts the calls of Flush.
  std::size_t Flushes() const { return flushes_; }

 private:
  // defaultContentType applies the start rule's Content-Type to the body so far; settle says
  // the server would have decided it now for good.
  void defaultContentType(bool settle);

  HeaderMap headers_;
  ResponseStart start_;
  std::string body_;
  bool typeSettled_ = false;
  std::optional<std::string> defaultType_;  // the Content-Type the rule set, while it stands
  std::size_t flushes_ = 0;
  std::size_t failAfter_ = std::numeric_limits<std::size_t>::max();
  bool failed_ = false;
};

}  // namespace vantrel::http
