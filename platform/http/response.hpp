#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace vantrel::http {

// HeaderMap holds response headers in the order set; names compare case-insensitively.
class HeaderMap {
 public:
  void Set(std::string_view name, std::string_view value);  // replaces every value of name
  void Add(std::string_view name, std::string_view value);  // one more header line
  void Del(std::string_view name);
  std::optional<std::string_view> Get(std::string_view name) const;
  std::vector<std::string_view> GetAll(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Lines() const { return lines_; }

 private:
  std::vector<std::pair<std::string, std::string>> lines_;
};

// ResponseWriter is how a handler answers. Headers may change until the status is written;
// WriteHeader writes it (once; later calls are ignored), and the first Write writes status 200
// if none was written. Body bytes are buffered (4096 bytes in the server) and sent in chunks
// once the buffer has filled; a response that ends before its buffer first fills goes out
// whole with a Content-Length. When no Content-Type was set, the body's first 4096 bytes
// decide it ("<!doctype html" gives "text/html; charset=utf-8", other text
// "text/plain; charset=utf-8"); see ResponseStart.
//
// Write and Flush return the failure of the connection (the client has gone); after a failure
// every later write fails the same way. A failure can show one call late: the server holds
// back the last piece it has, so that it can leave with the end of the answer.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual HeaderMap& Headers() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual Status Write(std::string_view bytes) = 0;
  // Flush ends the buffering of the header: the answer streams in chunks from here on, even
  // when it turns out short, and what is buffered goes out with the next piece or the end of
  // the answer, whichever comes first (the handlers here return right after a Flush).
  virtual Status Flush() = 0;
};

// ResponseStart is what every ResponseWriter does alike, so that a handler test sees what the
// server sends: the status (the first WriteHeader wins, a write without one writes 200), the
// checks of each write, and the Content-Type of a body whose handler set none, decided from
// its first SniffBytes.
class ResponseStart {
 public:
  static constexpr std::size_t SniffBytes = 4096;

  void WriteHeader(int status) {
    if (!status_) {
      status_ = status;
    }
  }
  // Check is what each write passes first: status 200 if none was written, then a failure for
  // a code outside 100..999, which no client could read (a handler fault: nothing is sent).
  Status Check();
  // CheckBody adds to Check the failure of body bytes under a status that allows no body.
  Status CheckBody(std::string_view bytes);
  // Code is the status written, or 200 when none was.
  int Code() const { return status_.value_or(200); }
  bool Written() const { return status_.has_value(); }
  // DefaultContentType sets the Content-Type that the start of body gives (DetectContentType
  // of its first SniffBytes) when headers have none, body is not empty and the status allows
  // a body.
  void DefaultContentType(HeaderMap& headers, std::string_view body) const;

 private:
  std::optional<int> status_;
};

// DetectContentType is the Content-Type given to a body whose handler set none: leading
// white space skipped, a case-insensitive "<!doctype html" or "<html" gives
// "text/html; charset=utf-8"; other valid UTF-8 without NUL "text/plain; charset=utf-8";
// anything else "application/octet-stream". A character cut off at the very end counts as
// text, since a streamed body is sniffed from its first buffer-full.
std::string_view DetectContentType(std::string_view body);

// BodyAllowed is false for the statuses that never carry a body (1xx, 204, 304).
bool BodyAllowed(int status);

}  // namespace vantrel::http
