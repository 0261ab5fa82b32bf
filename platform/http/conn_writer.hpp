#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/spawn.hpp>

#include "platform/error.hpp"
#include "platform/http/response.hpp"

namespace vantrel::http {

// ConnWriter is the ResponseWriter of one request on a server connection. Body bytes collect
// in a buffer of BufferBytes; a response that ends before the buffer first fills goes out in
// one write with a Content-Length; otherwise the header goes out when the buffer fills (or on
// Flush) and the body follows in chunks (raw bytes when the handler set a Content-Length, or
// until close for an HTTP/1.0 client). Every response carries a Date. HEAD answers and
// statuses without a body send no body bytes.
//
// Writes suspend the connection's coroutine; a ConnWriter lives on that coroutine and is used
// by the handler it runs, never from another thread.
class ConnWriter final : public ResponseWriter {
 public:
  static constexpr std::size_t BufferBytes = 4096;
  // After the header, body bytes are sent in pieces of this size (or on Flush).
  static constexpr std::size_t StreamBytes = 64 * 1024;

  struct RequestInfo {
    bool head = false;       // HEAD: the answer has no body
    bool http10 = false;     // the client speaks HTTP/1.0 (no chunked encoding)
    bool keepAlive = false;  // the client allows another request on this connection
    std::string_view remoteAddr;
    // progress is called after every completed write: the connection's send time limit
    // counts from the last one.
    std::function<void()> progress;
  };

  ConnWriter(boost::asio::ip::tcp::socket& socket, boost::asio::yield_context yield, RequestInfo info);

  HeaderMap& Headers() override { return headers_; }
  void WriteHeader(int status) override;
  Status Write(std::string_view bytes) override;
  Status Flush() override;

  // Finish completes the answer once the handler has returned: the whole response when
  // nothing was sent yet, else the rest of the body and its end.
  Status Finish();
  // KeepAlive tells whether the connection may carry another request after Finish.
  bool KeepAlive() const { return keepAlive_; }

 private:
  enum class Framing { None, Length, Chunked, UntilClose };

  // sendHeader sends the status line and headers, followed by the buffered body bytes; final
  // says the handler is done, so the buffer holds the whole body.
  Status sendHeader(bool final);
  // sendBody sends a piece of the body and, unless it is the last, lets other connections of
  // this thread run before the handler goes on.
  Status sendBody(std::string_view bytes, bool last);
  Status sendBodyBytes(std::string_view bytes, bool last);
  Status send(std::string_view a, std::string_view b = {}, std::string_view c = {});

  boost::asio::ip::tcp::socket& socket_;
  boost::asio::yield_context yield_;
  RequestInfo info_;
  HeaderMap headers_;
  std::optional<int> status_;
  std::string buffer_;
  bool headerSent_ = false;
  Framing framing_ = Framing::None;
  std::size_t remaining_ = 0;  // bytes still owed under a Content-Length
  bool keepAlive_;
  std::optional<vantrel::Error> failed_;
};

// AppendHTTPDate appends the current time as an IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
void AppendHTTPDate(std::string& out);

}  // namespace vantrel::http
