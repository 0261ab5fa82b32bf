#include "platform/httpclient/client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "platform/strconv/strconv.hpp"
#include "platform/text/text.hpp"

namespace vantrel::httpclient {

namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(int error) { return std::strerror(error); }

// waitFor polls fd for events until deadline; false when the time ran out first.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the next read or write reports the fault
  }
}

// Addresses is the result of resolving a target, however it was found.
class Addresses {
 public:
  Addresses() = default;
  ~Addresses() {
    if (list_ != nullptr) ::freeaddrinfo(list_);
  }
  Addresses(const Addresses&) = delete;
  Addresses& operator=(const Addresses&) = delete;
  addrinfo*& list() { return list_; }
  const addrinfo* first() const { return list_; }

 private:
  addrinfo* list_ = nullptr;
};

// Lookup is one name lookup in the C library's resolver thread. The request must outlive the
// lookup, so a waiter that gives up at its deadline leaves it to a thread of its own that
// waits for the end and frees it; that happens only when a name server is silent.
struct Lookup {
  std::string name, port;
  addrinfo hints{};
  gaicb request{};

  ~Lookup() {
    if (request.ar_result != nullptr) ::freeaddrinfo(request.ar_result);
  }
  bool done() { return ::gai_error(&request) != EAI_INPROGRESS; }
  void wait(const timespec* limit) {
    const gaicb* const waiting[] = {&request};
    ::gai_suspend(waiting, 1, limit);
  }
};

// resolve turns target into addresses. Literals need no lookup; a name is looked up in a
// thread of the C library's own, so that a silent name server cannot outlast the deadline.
Status resolve(const Target& target, Clock::time_point deadline, Addresses& out) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  const std::string port = std::to_string(target.port);
  in6_addr probe;
  if (::inet_pton(AF_INET, target.host.c_str(), &probe) == 1 ||
      ::inet_pton(AF_INET6, target.host.c_str(), &probe) == 1) {
    hints.ai_flags |= AI_NUMERICHOST;
    const int rc = ::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &out.list());
    if (rc != 0) return Fail("could not resolve " + target.host + ": " + ::gai_strerror(rc));
    return {};
  }
  auto lookup = std::make_unique<Lookup>();
  lookup->name = target.host;
  lookup->port = port;
  lookup->hints = hints;
  lookup->request.ar_name = lookup->name.c_str();
  lookup->request.ar_service = lookup->port.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* list[] = {&lookup->request};
  if (const int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) {
    return Fail("could not resolve " + target.host + ": " + ::gai_strerror(rc));
  }
  while (!lookup->done()) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      if (::gai_cancel(&lookup->request) != EAI_CANCELED && !lookup->done()) {
        std::thread([pending = lookup.release()] {
          while (!pending->done()) pending->wait(nullptr);
          delete pending;
        }).detach();
      }
      return Fail("resolving " + target.host + " timed out");
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec limit{.tv_sec = seconds.count(),
                         .tv_nsec = std::chrono::nanoseconds(left - seconds).count()};
    lookup->wait(&limit);
  }
  if (const int rc = ::gai_error(&lookup->request); rc != 0) {
    return Fail("could not resolve " + target.host + ": " + ::gai_strerror(rc));
  }
  std::swap(out.list(), lookup->request.ar_result);
  return {};
}

// Head is what Connection needs of one answer's status line and headers.
struct Head {
  int status = 0;
  std::string location;
  bool close = false;
  bool chunked = false;        // framed by chunks
  bool otherEncoding = false;  // framed by the end of the stream
  std::optional<std::uint64_t> contentLength;
};

// hasToken tells whether the comma-separated list holds token, up to letter case.
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = std::min(list.find(','), list.size());
    if (text::EqualFold(text::TrimSpaceTabAndTrailingCR(list.substr(0, comma)), token)) return true;
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  return false;
}

// parseHead reads the status line and headers in text (the head without its blank line).
std::optional<Head> parseHead(std::string_view text) {
  const std::size_t lineEnd = std::min(text.find('\n'), text.size());
  const std::string_view statusLine = text::TrimSpaceTabAndTrailingCR(text.substr(0, lineEnd));
  // "HTTP/1.x NNN reason" from the line's first byte; the reason may be empty or missing.
  if (!text.starts_with("HTTP/1.") || statusLine.size() < 12 || statusLine[7] < '0' || statusLine[7] > '9' ||
      statusLine[8] != ' ' || (statusLine.size() > 12 && statusLine[12] != ' ')) {
    return std::nullopt;
  }
  Head head;
  const char* digits = statusLine.data() + 9;
  if (std::from_chars(digits, digits + 3, head.status).ptr != digits + 3 || head.status < 100) {
    return std::nullopt;
  }
  const bool http10 = statusLine[7] == '0';
  bool keepAlive = false;
  bool coded = false;  // a Transfer-Encoding came
  // field reads one header field; false when the head cannot be read at all.
  const auto field = [&](std::string_view name, std::string_view value) {
    if (text::EqualFold(name, "Content-Length")) {
      std::uint64_t length = 0;
      const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (ec != std::errc() || ptr != value.data() + value.size() || value.empty() ||
          (head.contentLength && *head.contentLength != length)) {
        return false;
      }
      head.contentLength = length;
    } else if (text::EqualFold(name, "Transfer-Encoding")) {
      // Chunked must come last; any other last coding runs to the end of the stream.
      const std::size_t comma = value.rfind(',');
      const bool chunked = text::EqualFold(
          text::TrimSpaceTabAndTrailingCR(comma == std::string_view::npos ? value : value.substr(comma + 1)),
          "chunked");
      head.chunked = chunked;
      head.otherEncoding = !chunked;
      coded = true;
    } else if (text::EqualFold(name, "Connection")) {
      head.close = head.close || hasToken(value, "close");
      keepAlive = keepAlive || hasToken(value, "keep-alive");
    } else if (text::EqualFold(name, "Location") && head.location.empty()) {
      head.location = std::string(value);  // the first one, as libcurl takes it
    }
    return true;
  };
  // A line that starts with a blank continues the field before it (obs-fold), which RFC 9112
  // has a client read as one space; one before any field is skipped, as is a line without a
  // name.
  std::string_view name;
  std::string value;
  bool open = false;
  std::string_view rest = text.substr(std::min(lineEnd + 1, text.size()));
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.starts_with(' ') || line.starts_with('\t')) {
      if (open) value.append(" ").append(text::TrimSpaceTabAndTrailingCR(line));
      continue;
    }
    if (open && !field(name, value)) return std::nullopt;
    const std::size_t colon = line.find(':');
    open = colon != std::string_view::npos && colon != 0;
    if (!open) continue;  // stray: not ours
    name = line.substr(0, colon);
    value.assign(text::TrimSpaceTabAndTrailingCR(line.substr(colon + 1)));
  }
  if (open && !field(name, value)) return std::nullopt;
  if (http10 && !keepAlive) head.close = true;
  // With both, the coding frames the body (RFC 9112 6.3), but a server that sends both is not
  // trusted with the connection.
  if (coded && head.contentLength) head.close = true;
  return head;
}

// headEnd finds the blank line that ends a head: the offset of the body, or npos.
std::size_t headEnd(std::string_view input) {
  for (std::size_t pos = input.find('\n'); pos != std::string_view::npos; pos = input.find('\n', pos + 1)) {
    if (pos + 1 < input.size() && input[pos + 1] == '\n') return pos + 2;
    if (pos + 2 < input.size() && input[pos + 1] == '\r' && input[pos + 2] == '\n') return pos + 3;
  }
  return std::string_view::npos;
}

bool bodyless(int status) { return status < 200 || status == 204 || status == 304; }

// AnswerReader reads one answer off input, which more() extends as bytes arrive: from
// Connection's socket, or from the pieces a test feeds (ReadAnswer).
class AnswerReader {
 public:
  // More appends what arrives to input; false at the end of the stream (eof set) or with
  // error set.
  using More = std::function<bool(std::string& error, bool& eof)>;

  AnswerReader(std::string& input, const Limits& limits, More more)
      : input_(input), limits_(limits), more_(std::move(more)) {}

  // Read reads the final answer (interim 1xx answers are skipped) into answer. keep tells
  // whether the connection can carry the next request: the body was drained and ended where
  // the bytes end, and the server did not ask to close.
  ReadOutcome::Kind Read(Answer& answer, std::string& error, bool& keep);

 private:
  bool drainChunked();

  std::string& input_;
  const Limits& limits_;
  More more_;
};

ReadOutcome::Kind AnswerReader::Read(Answer& answer, std::string& error, bool& keep) {
  keep = false;
  bool eof = false;
  bool answeredBefore = false;  // an interim answer came: the connection was alive
  for (;;) {
    std::size_t end = headEnd(input_);
    while (end == std::string::npos) {
      if (input_.size() > limits_.maxHead) {
        error = "the answer's head is too long";
        return ReadOutcome::Kind::Failed;
      }
      const bool receivedAny = !input_.empty() || answeredBefore;
      if (!more_(error, eof)) {
        if (!eof) return ReadOutcome::Kind::Failed;
        if (!receivedAny) return ReadOutcome::Kind::StaleConnection;
        error = "the server closed the connection in the middle of its answer";
        return ReadOutcome::Kind::Failed;
      }
      end = headEnd(input_);
    }
    if (end > limits_.maxHead) {
      error = "the answer's head is too long";
      return ReadOutcome::Kind::Failed;
    }
    const std::optional<Head> head = parseHead(std::string_view(input_).substr(0, end));
    if (!head || head->status == 101) {
      error = "the server's answer is not HTTP/1.1";
      return ReadOutcome::Kind::Failed;
    }
    input_.erase(0, end);
    if (head->status < 200) {  // interim answer: the final one follows
      answeredBefore = true;
      continue;
    }

    answer = Answer{.status = head->status, .location = head->location};
    // From here on the status is in: a body that cannot be drained only costs the connection.
    std::uint64_t length = 0;
    if (!bodyless(head->status)) {
      if (head->chunked) {
        keep = drainChunked() && !head->close;
        return ReadOutcome::Kind::Answered;
      }
      if (head->otherEncoding || !head->contentLength || *head->contentLength > limits_.maxDrained) {
        // Not worth reading: the next request takes a new connection.
        return ReadOutcome::Kind::Answered;
      }
      length = *head->contentLength;
    }
    std::string ignored;
    while (input_.size() < length) {
      if (!more_(ignored, eof)) return ReadOutcome::Kind::Answered;
    }
    keep = !head->close && input_.size() == length;
    return ReadOutcome::Kind::Answered;
  }
}

// drainChunked reads a chunked body (and its trailer) off input_ and more bytes, up to
// maxDrained bytes of data; true when it ended exactly where input_ ends.
bool AnswerReader::drainChunked() {
  std::string error;
  bool eof = false;
  std::uint64_t drained = 0;
  // line takes one line off the front of input_, reading as needed; lines are short.
  const auto line = [&](std::string& out) {
    std::size_t eol;
    while ((eol = input_.find('\n')) == std::string::npos) {
      if (input_.size() > 4096 || !more_(error, eof)) return false;
    }
    if (eol > 4096) return false;  // however the bytes came
    out.assign(text::TrimSpaceTabAndTrailingCR(std::string_view(input_).substr(0, eol)));
    input_.erase(0, eol + 1);
    return true;
  };
  std::string text;
  for (;;) {
    if (!line(text)) return false;
    std::uint64_t size = 0;
    const std::string_view digits = std::string_view(text).substr(0, text.find_first_of("; \t"));
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return false;
    if (size == 0) break;
    drained += size;
    if (drained > limits_.maxDrained) return false;
    while (input_.size() < size + 1) {
      if (!more_(error, eof)) return false;
    }
    input_.erase(0, size);
    if (!line(text) || !text.empty()) return false;  // the data's own line end
  }
  do {  // trailer fields, up to the blank line
    if (!line(text)) return false;
  } while (!text.empty());
  return input_.empty();
}

}  // namespace

void Connection::drop() {
  socket_ = fd::UniqueFd(-1);
  peerHost_.clear();
  peerPort_ = 0;
  input_.clear();
}

Status Connection::connect(const Target& target, Clock::time_point deadline) {
  Addresses addresses;
  if (Status resolved = resolve(target, deadline, addresses); !resolved) return resolved;
  std::string last = "no address";
  for (const addrinfo* a = addresses.first(); a != nullptr; a = a->ai_next) {
    fd::UniqueFd s(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!s.valid()) {
      last = errnoText(errno);
      continue;
    }
    // Each request goes out in one write; nothing is gained by holding back its last piece.
    const int one = 1;
    ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(s.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = errnoText(errno);
        continue;
      }
      if (!waitFor(s.get(), POLLOUT, deadline)) {
        return Fail("connecting to " + target.host + " port " + std::to_string(target.port) + " timed out");
      }
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &size);
      if (error != 0) {
        last = errnoText(error);
        continue;
      }
    }
    socket_ = std::move(s);
    peerHost_ = target.host;
    peerPort_ = target.port;
    input_.clear();
    return {};
  }
  return Fail("could not connect to " + target.host + " port " + std::to_string(target.port) + ": " + last);
}

// readMore appends what the socket has to input_; false at the end of the stream (eof set)
// or with error set.
bool Connection::readMore(Clock::time_point deadline, std::string& error, bool& eof) {
  char buffer[8192];
  for (;;) {
    if (!waitFor(socket_.get(), POLLIN, deadline)) {
      error = "no answer within the time limit";
      return false;
    }
    const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      input_.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0 || (errno == ECONNRESET && input_.empty())) {
      eof = true;
      return false;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    error = "reading the answer: " + errnoText(errno);
    return false;
  }
}

Result<Answer> Connection::Post(const Target& target, std::string_view contentType, std::string_view headers,
                                std::string_view body) {
  return Send(target, Method::Post, contentType, headers, body, Clock::now() + limits_.total);
}

Result<Answer> Connection::Send(const Target& target, Method method, std::string_view contentType,
                                std::string_view headers, std::string_view body, Clock::time_point deadline) {
  const Clock::time_point start = Clock::now();

  request_.clear();
  request_.append(method == Method::Get ? "GET " : "POST ").append(target.path).append(" HTTP/1.1\r\nHost: ");
  if (target.host.find(':') != std::string::npos) {
    request_.append("[").append(target.host).append("]");
  } else {
    request_.append(target.host);
  }
  if (target.port != 80) {
    request_.push_back(':');
    strconv::AppendInt(request_, target.port);
  }
  request_.append("\r\nAccept: */*\r\nContent-Type: ").append(contentType).append("\r\n");
  request_.append(headers);
  if (method == Method::Post) {
    request_.append("Content-Length: ");
    strconv::AppendInt(request_, body.size());
    request_.append("\r\n\r\n").append(body);
  } else {
    request_.append("\r\n");
  }

  if (socket_.valid() && (peerHost_ != target.host || peerPort_ != target.port)) drop();
  // A kept connection that is readable now was closed by the server (or sent what was not
  // asked for): it cannot carry this request.
  if (socket_.valid()) {
    pollfd p{.fd = socket_.get(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 0) != 0) drop();
  }
  // One more try on a fresh connection when a kept one turns out to be gone before answering;
  // a fresh one that does the same fails the post.
  for (;;) {
    const bool reused = socket_.valid();
    if (!reused) {
      if (Status connected = connect(target, std::min(deadline, start + limits_.connect)); !connected) {
        return Fail(connected.error());
      }
    }
    Answer answer;
    std::string error;
    switch (exchange(request_, deadline, answer, error)) {
      case ReadOutcome::Kind::Answered:
        return answer;
      case ReadOutcome::Kind::StaleConnection:
        drop();
        if (reused) continue;
        return Fail("the server closed the connection without answering");
      case ReadOutcome::Kind::Failed:
        drop();
        return Fail(error);
    }
  }
}

ReadOutcome::Kind Connection::exchange(std::string_view request, Clock::time_point deadline, Answer& answer,
                                       std::string& error) {
  const int s = socket_.get();
  while (!request.empty()) {
    const ssize_t n = ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
    if (n > 0) {
      request.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(s, POLLOUT, deadline)) {
        error = "no answer within the time limit";
        return ReadOutcome::Kind::Failed;
      }
      continue;
    }
    if (errno == EPIPE || errno == ECONNRESET) return ReadOutcome::Kind::StaleConnection;
    error = "sending the request: " + errnoText(errno);
    return ReadOutcome::Kind::Failed;
  }

  input_.clear();
  AnswerReader reader(input_, limits_,
                      [&](std::string& readError, bool& eof) { return readMore(deadline, readError, eof); });
  bool keep = false;
  const ReadOutcome::Kind outcome = reader.Read(answer, error, keep);
  if (outcome == ReadOutcome::Kind::Answered) {
    if (keep) {
      input_.clear();
    } else {
      drop();
    }
  }
  return outcome;
}

ReadOutcome ReadAnswer(const std::vector<std::string_view>& pieces, const Limits& limits) {
  std::string input;
  std::size_t next = 0;
  AnswerReader reader(input, limits, [&](std::string&, bool& eof) {
    if (next == pieces.size()) {
      eof = true;
      return false;
    }
    input.append(pieces[next++]);
    return true;
  });
  ReadOutcome out;
  out.kind = reader.Read(out.answer, out.error, out.kept);
  // Connection drops a kept connection that has bytes waiting before its next request.
  out.kept = out.kept && out.kind == ReadOutcome::Kind::Answered && next == pieces.size();
  return out;
}

}  // namespace vantrel::httpclient
