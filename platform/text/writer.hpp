#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace vantrel::text {

// Sink receives output one chunk per call (usually the HTTP response's Write); the first failure
// it returns ends the output.
using Sink = std::function<Status(std::string_view)>;

// Writer is the buffered output of a page or of the metrics text. Bytes collect in one buffer
// and go from it straight to the sink, in one of two rhythms:
//  - Raw: each time the buffer holds bufferSize bytes the sink gets exactly those in one call,
//    so a page goes out in chunks of one size whatever its pieces;
//  - Buffer and SendIfFull: for text formatted by the std::string appenders, Buffer() hands out
//    the buffer itself to append to in place, past bufferSize if need be, and each SendIfFull
//    gives the sink the whole buffer once it holds bufferSize bytes or more, so a chunk ends
//    where the caller chose (the metrics text: at a line end). From then on Raw appends there
//    too and sends the same way.
// Nothing is sent otherwise, so a caller must Flush after the last write.
//
// The first failure of the sink latches: nothing is sent after it, later writes send nothing,
// Flush and Outcome return that failure, and what was buffered but not sent is dropped. So
// output is written without a check per piece, and judged once at its end.
//
// One Writer serves one output on one thread; it is not safe for concurrent use.
class Writer {
 public:
  static constexpr std::size_t DefaultBufferSize = 4096;

  // A bufferSize of 0 is taken as 1.
  explicit Writer(Sink sink, std::size_t bufferSize = DefaultBufferSize);

  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Raw writes bytes verbatim.
  void Raw(std::string_view bytes) {
    // A page is thousands of short pieces: the common case, a piece that leaves the buffer
    // short of full, stays inline.
    if (bytes.size() < capacity_ - used_ && !failed_) {
      std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
      used_ += bytes.size();
      return;
    }
    rawSlow(bytes);
  }

  // Buffer is the bytes not sent yet, to append to in place (never to shorten); what is appended
  // after a failure of the sink is never sent.
  std::string& Buffer() {
    if (!handedOut_) handOut();
    return buffer_;
  }
  // SendIfFull hands the whole buffer to the sink in one call when Buffer() has been taken and
  // holds bufferSize bytes or more. It returns false once the sink has failed.
  bool SendIfFull() {
    // Called at every line end: one compare while the buffer is short of full.
    if (buffer_.size() < sendAt_) return true;
    return sendFull();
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
  // can reach the output.
  bool Failed() const { return failed_.has_value(); }

 private:
  void rawSlow(std::string_view bytes);
  void handOut();
  // pending is what the buffer holds; drop empties it.
  std::string_view pending() const;
  void drop();
  // send hands chunk to the sink; false once the sink has failed (the failure is latched and
  // what is buffered dropped).
  bool send(std::string_view chunk);
  // sendPending sends the whole buffer and empties it; false once the sink has failed.
  bool sendPending();
  // sendFull is SendIfFull's own work: the buffer goes whole once it is handed out and full.
  bool sendFull();

  Sink sink_;
  std::size_t capacity_;
  // Until Buffer() hands it out, buffer_'s length is its whole room and used_ counts the bytes
  // in it, so Raw copies without updating the string; from then on the string's length is what
  // it holds, and used_ stays at capacity_, which keeps Raw off its inline path.
  std::string buffer_;
  std::size_t used_ = 0;
  bool handedOut_ = false;
  // SendIfFull sends from this length on: never before Buffer() (Raw has sent every full
  // buffer), capacity_ after it, and 0 once the sink has failed, so that it answers false.
  std::size_t sendAt_ = static_cast<std::size_t>(-1);
  std::optional<Error> failed_;
};

}  // namespace vantrel::text
