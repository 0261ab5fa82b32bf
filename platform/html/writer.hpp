#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/text/text.hpp"

namespace vantrel::html {

// Sink receives the bytes of a page, one chunk per call (usually the HTTP response's Write).
using Sink = std::function<Status(std::string_view)>;

// Writer is the buffered output of a page: fixed markup goes through Raw, every value through
// Text, which escapes it. Bytes collect in a buffer of bufferSize bytes; each time it fills the
// sink gets exactly bufferSize bytes in one call, and Flush hands over the rest. Nothing is
// sent until then, so a caller must Flush after the last write.
//
// The first failure of the sink latches: nothing is sent after it, later Raw and Text write
// nothing, Flush and Outcome return that failure, and what was buffered but not sent is
// dropped. So a page is written without a check per piece, and judged once at its end.
//
// One Writer serves one page on one thread; it is not safe for concurrent use.
class Writer {
 public:
  static constexpr std::size_t DefaultBufferSize = 4096;

  // A bufferSize of 0 is taken as 1.
  explicit Writer(Sink sink, std::size_t bufferSize = DefaultBufferSize);

  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Raw writes markup verbatim; only for constant text of the page itself.
  void Raw(std::string_view markup) {
    // A page is thousands of short pieces: the common case, a piece that leaves the buffer
    // short of full, stays inline.
    if (markup.size() < capacity_ - used_ && !failed_) {
      append(markup);
      return;
    }
    rawSlow(markup);
  }
  // Text writes a value with & ' < > " replaced by &amp; &#39; &lt; &gt; &#34;; every other
  // byte, non-ASCII included, is written unchanged. For element text and attribute values.
  void Text(std::string_view value) {
    if (!text::NeedsHTMLEscape(value)) return Raw(value);
    textSlow(value);
  }
  // Flush hands what is buffered to the sink (no call when the buffer is empty) and returns
  // Outcome.
  [[nodiscard]] Status Flush();

  // Outcome is success, or the latched first failure of the sink.
  [[nodiscard]] Status Outcome() const {
    if (failed_) return Fail(*failed_);
    return {};
  }
  // Failed tells whether the sink has failed, for loops that may stop early once nothing more
  // can reach the page.
  bool Failed() const { return failed_.has_value(); }

 private:
  void append(std::string_view bytes) {
    std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
  }
  void rawSlow(std::string_view markup);
  void textSlow(std::string_view value);
  // send hands chunk to the sink; false once the sink has failed (the failure is latched).
  bool send(std::string_view chunk);

  Sink sink_;
  std::size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  std::optional<Error> failed_;
};

}  // namespace vantrel::html
