#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/spawn.hpp>

#include "platform/error.hpp"
#include "platform/http/detail/op_memory.hpp"
#include "platform/http/response.hpp"

namespace vantrel::http {

// Socket is a server connection's socket, bound to its worker thread's io_context (a smaller
// handle than one with a type-erased executor, and a server holds one per agent).
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// ConnWriter is the ResponseWriter of one request on a server connection. Body bytes collect
// in a buffer of BufferBytes; a response that ends before the buffer first fills goes out in
// one write with a Content-Length; otherwise the framing is settled when the buffer fills (or
// on Flush) and the body follows in chunks (raw bytes when the handler set a Content-Length, or
// until close for an HTTP/1.0 client). Every response carries a Date. HEAD answers and
// statuses without a body send no body bytes.
//
// The status line, header lines and chunk framing are written here rather than by Beast's
// serializer: for the small answers that most requests get, the serializer's buffer sequences
// cost about three times the whole of this writer's framing (measured; see the notes of the
// change that brought this back).
//
// Writes are few and full: a piece is sent only once more bytes are known to follow it, so the
// header travels with the first piece and the last piece with the end of the body (the final
// chunk) in one write; a client never waits on a lone small segment. Flush settles the framing
// but holds its bytes for the next piece or the end of the answer: a handler here never waits
// after a Flush, it returns.
//
// Writes suspend the connection's coroutine; a ConnWriter lives on that coroutine and is used
// by the handler it runs, never from another thread. A ConnWriter made on a string instead
// composes the answer there, for the connection to send without a coroutine.
class ConnWriter final : public ResponseWriter {
 public:
  // Progress is told how the kernel takes the answer: Accepted as bytes go (also within one
  // write), Completed after each write.
  class Progress {
   public:
    virtual void Accepted(std::size_t bytes) = 0;
    virtual void Completed() = 0;

   protected:
    ~Progress() = default;
  };

  static constexpr std::size_t BufferBytes = 4096;
  // Once the framing is settled, body bytes are sent in pieces of this size.
  static constexpr std::size_t StreamBytes = 64 * 1024;

  struct RequestInfo {
    bool head = false;       // HEAD: the answer has no body
    bool http10 = false;     // the client speaks HTTP/1.0 (no chunked encoding)
    bool keepAlive = false;  // the client allows another request on this connection
    std::string_view remoteAddr;
    // The connection's send time limit counts from the last completed write; may be null.
    Progress* progress = nullptr;
  };

  // The coroutine a ConnWriter writes from runs on the socket's own executor, so that its
  // operations complete without a detour through a type-erased executor (which allocates).
  using Yield = boost::asio::basic_yield_context<boost::asio::io_context::executor_type>;

  ConnWriter(Socket& socket, Yield yield, RequestInfo info);
  // The answer is appended to out rather than sent.
  ConnWriter(std::string& out, RequestInfo info);

  HeaderMap& Headers() override { return headers_; }
  void WriteHeader(int status) override { start_.WriteHeader(status); }
  Status Write(std::string_view bytes) override;
  Status Flush() override;

  // Finish completes the answer once the handler has returned: the whole response when
  // nothing was sent yet, else the rest of the body and its end.
  Status Finish();
  // KeepAlive tells whether the connection may carry another request after Finish.
  bool KeepAlive() const { return keepAlive_; }

 private:
  enum class Framing { None, Length, Chunked, UntilClose };

  // settle decides the header (framing, defaults, Connection) from what the handler set and
  // what is buffered; final says the handler is done, so the buffer holds the whole body. It
  // sends nothing. False when the buffer held more than a declared Content-Length (the excess
  // is dropped).
  bool settle(bool final);
  // sendPiece sends the buffer as the next piece of the body, with the header when it has not
  // gone yet; last adds the end of the body. After a piece that is not the last it lets the
  // other connections of this thread run before the handler goes on.
  Status sendPiece(bool last);
  Status send(std::string_view head, std::string_view a, std::string_view b, std::string_view c);

  Socket* socket_ = nullptr;
  std::optional<Yield> yield_;
  OpMemory ops_;  // for the one write or pause pending at a time
  std::string* out_ = nullptr;
  RequestInfo info_;
  HeaderMap headers_;
  ResponseStart start_;
  std::string buffer_;
  bool settled_ = false;
  std::string head_;  // the status line and headers, until they go out with the first piece
  bool headSent_ = false;
  Framing framing_ = Framing::None;
  std::size_t remaining_ = 0;  // body bytes still owed under a Content-Length
  bool keepAlive_;
  std::optional<Error> failed_;
};

// HTTPDate is the current time as an IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT". The text
// belongs to the calling thread and holds until its next call.
std::string_view HTTPDate();

}  // namespace vantrel::http
