#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/fd/fd.hpp"

namespace vantrel::httpclient {

struct Limits {
  std::chrono::milliseconds connect{30000};  // name resolution and the TCP handshake
  std::chrono::milliseconds total{30000};    // the whole exchange, connecting included
  std::size_t maxHead = 64 * 1024;           // status line and headers of one answer
  std::size_t maxDrained = 64 * 1024;        // a longer body closes the connection unread
};

// Target is where a request goes: host is an IPv4 or IPv6 literal (without brackets) or a
// name to resolve; path is the request target in origin form ("/api/report?id=x").
struct Target {
  std::string host;
  std::uint16_t port = 80;
  std::string path;
};

struct Answer {
  int status = 0;
  std::string location;  // the Location header, where one was given
};

// Method is what a request asks for: a POST carries the body; a GET, which a redirect may turn
// the POST into, carries none.
enum class Method { Post, Get };

// ReadOutcome is how Connection's reading of one answer ended.
struct ReadOutcome {
  enum class Kind { Answered, Failed, StaleConnection };
  Kind kind = Kind::Failed;
  Answer answer;      // the final answer, when answered
  bool kept = false;  // the connection would carry the next request: nothing more came
  std::string error;  // what went wrong, when failed
};

// Connection sends plain HTTP/1.1 POSTs (and the GETs that redirects turn them into) over one
// TCP connection that is kept between requests while the server allows it. It exists for the agent's reports:
// one small request at a time, of which only the status matters, with the fewest system calls and no library
// beneath. The answer's body is discarded: read to keep the connection when it is short (framed by
// Content-Length or chunked), else the connection is closed after the head. A kept connection that the
// server has closed in the meantime is replaced once, transparently. Used from one thread.
class Connection {
 public:
  explicit Connection(Limits limits = {}) : limits_(limits) {}

  // Post sends `headers` (complete lines, each ending in CRLF, beyond Host, Content-Type and
  // Content-Length) and body to target and returns the status of the final answer (interim
  // 1xx answers are skipped). Fails with a text naming what went wrong when no answer came.
  [[nodiscard]] Result<Answer> Post(const Target& target, std::string_view contentType,
                                    std::string_view headers, std::string_view body);

  // Send is Post with the method given and the caller's deadline in place of the total limit
  // (a report and its redirects share one). A GET goes without body and Content-Length but
  // keeps the Content-Type line, as libcurl sends it.
  [[nodiscard]] Result<Answer> Send(const Target& target, Method method, std::string_view contentType,
                                    std::string_view headers, std::string_view body,
                                    std::chrono::steady_clock::time_point deadline);

 private:
  ReadOutcome::Kind exchange(std::string_view request, std::chrono::steady_clock::time_point deadline,
                             Answer& answer, std::string& error);
  Status connect(const Target& target, std::chrono::steady_clock::time_point deadline);
  bool readMore(std::chrono::steady_clock::time_point deadline, std::string& error, bool& eof);
  void drop();

  Limits limits_;
  fd::UniqueFd socket_{-1};
  std::string peerHost_;  // where socket_ leads, to reuse it only for the same target
  std::uint16_t peerPort_ = 0;
  std::string request_;
  std::string input_;
};

// ReadAnswer is Connection's reading of the answer to one request, fed the pieces in turn as if
// each came from one read of the socket, and then the end of the stream: for tests that hold
// this reading against another HTTP parser's.
ReadOutcome ReadAnswer(const std::vector<std::string_view>& pieces, const Limits& limits = {});

}  // namespace vantrel::httpclient
