#pragma once

#include <string_view>

#include "platform/text/text.hpp"
#include "platform/text/writer.hpp"

namespace vantrel::html {

// Sink receives the bytes of a page, one chunk per call (usually the HTTP response's Write).
using Sink = text::Sink;

// Writer is the buffered output of a page: text::Writer with the escaping of values. Fixed
// markup goes through Raw, every value through Text, which escapes it. Bytes collect in a buffer
// of bufferSize bytes; each time it fills the sink gets exactly bufferSize bytes in one call, and
// Flush hands over the rest. Nothing is sent until then, so a caller must Flush after the last
// write.
//
// The first failure of the sink latches: nothing is sent after it, later Raw and Text write
// nothing, Flush and Outcome return that failure, and what was buffered but not sent is
// dropped. So a page is written without a check per piece, and judged once at its end.
//
// One Writer serves one page on one thread; it is not safe for concurrent use.
class Writer : public text::Writer {
 public:
  using text::Writer::Writer;

  // Raw (text::Writer's) writes markup verbatim; only for constant text of the page itself.

  // Text writes a value with & ' < > " replaced by &amp; &#39; &lt; &gt; &#34;; every other
  // byte, non-ASCII included, is written unchanged. For element text and attribute values.
  void Text(std::string_view value) {
    if (!text::NeedsHTMLEscape(value)) return Raw(value);
    textSlow(value);
  }

 private:
  void textSlow(std::string_view value);
};

}  // namespace vantrel::html
