#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// Connection sends plain HTTP/1.1 POSTs over one TCP connection that is kept between requests
// while the server allows it. It exists for the agent's reports: one small request at a time,
// of which only the status matters, with the fewest system calls and no library beneath.
// The answer's body is discarded: read to keep the connection when it is short (framed by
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

 private:
  enum class Outcome { answered, failed, staleConnection };
  Outcome exchange(std::string_view request, std::chrono::steady_clock::time_point deadline,
                   Answer& answer, std::string& error);
  Status connect(const Target& target, std::chrono::steady_clock::time_point deadline);
  bool readMore(std::chrono::steady_clock::time_point deadline, std::string& error, bool& eof);
  bool drainChunked(std::chrono::steady_clock::time_point deadline);
  void drop();

  Limits limits_;
  fd::UniqueFd socket_{-1};
  std::string peerHost_;  // where socket_ leads, to reuse it only for the same target
  std::uint16_t peerPort_ = 0;
  std::string request_;
  std::string input_;
};

}  // namespace vantrel::httpclient
