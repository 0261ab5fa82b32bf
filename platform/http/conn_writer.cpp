#include "platform/http/conn_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/answers.hpp"
#include "platform/http/ascii.hpp"

namespace vantrel::http {
namespace {

namespace net = boost::asio;

constexpr std::string_view lastChunk = "0\r\n\r\n";

std::optional<std::size_t> parseLength(std::string_view text) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return n;
}

void appendDecimal(std::string& out, std::size_t n) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

void appendChunkSize(std::string& out, std::size_t n) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n, 16);
  out.append(digits, end).append("\r\n");
}

// appendHeaderValue keeps a value on its own line: a CR or LF that reached a header (from a
// decoded path, say) would otherwise start a header of the client's choosing.
void appendHeaderValue(std::string& out, std::string_view value) {
  for (const char c : value) {
    out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  }
}

bool closeRequested(const HeaderMap& headers) {
  for (const std::string_view value : headers.GetAll("Connection")) {
    if (ascii::EqualFold(ascii::TrimSpace(value), "close")) {
      return true;
    }
  }
  return false;
}

}  // namespace

void AppendHTTPDate(std::string& out) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The text changes once a second: each thread formats it again only then.
  thread_local std::time_t cachedSecond = -1;
  thread_local char text[40];
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    const int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                                tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                                tm.tm_sec);
    length = static_cast<std::size_t>(n);
    cachedSecond = now;
  }
  out.append(text, length);
}

ConnWriter::ConnWriter(net::ip::tcp::socket& socket, net::yield_context yield, RequestInfo info)
    : socket_(socket), yield_(std::move(yield)), info_(info), keepAlive_(info.keepAlive) {}

void ConnWriter::WriteHeader(int status) {
  if (!status_) {
    status_ = status;
  }
}

Status ConnWriter::Write(std::string_view bytes) {
  if (failed_) {
    return Fail(*failed_);
  }
  WriteHeader(200);
  if (bytes.empty()) {
    return {};
  }
  if (!BodyAllowed(*status_)) {
    return Fail("http: request method or response status code does not allow body");
  }
  while (!bytes.empty()) {
    // Once the header is out the framing is settled, and the body goes out in larger pieces:
    // one system call per StreamBytes rather than per BufferBytes.
    const std::size_t limit = headerSent_ ? StreamBytes : BufferBytes;
    const std::size_t n = std::min(bytes.size(), limit - buffer_.size());
    buffer_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (buffer_.size() < limit) {
      break;
    }
    Status sent = headerSent_ ? sendBody(buffer_, false) : sendHeader(false);
    buffer_.clear();
    if (!sent) {
      return sent;
    }
  }
  return {};
}

Status ConnWriter::Flush() {
  if (failed_) {
    return Fail(*failed_);
  }
  WriteHeader(200);
  if (!headerSent_) {
    return sendHeader(false);
  }
  return sendBody(std::exchange(buffer_, {}), false);
}

Status ConnWriter::Finish() {
  if (failed_) {
    return Fail(*failed_);
  }
  WriteHeader(200);
  Status sent = headerSent_ ? sendBody(std::exchange(buffer_, {}), true) : sendHeader(true);
  if (framing_ == Framing::Length && remaining_ > 0) {
    keepAlive_ = false;  // the client would read the next answer as the rest of this body
  }
  return sent;
}

Status ConnWriter::sendHeader(bool final) {
  const int status = *status_;
  headerSent_ = true;
  HeaderMap& h = headers_;
  if (!h.Get("Date")) {
    std::string date;
    AppendHTTPDate(date);
    h.Set("Date", date);
  }
  h.Del("Transfer-Encoding");
  framing_ = Framing::None;
  if (!BodyAllowed(status)) {
    buffer_.clear();
  } else {
    if (!buffer_.empty() && !h.Get("Content-Type")) {
      h.Set("Content-Type", DetectContentType(buffer_));
    }
    const auto declared = h.Get("Content-Length").and_then(parseLength);
    if (declared) {
      framing_ = Framing::Length;
      remaining_ = *declared;
    } else if (final) {
      h.Del("Content-Length");
      std::string length;
      appendDecimal(length, buffer_.size());
      h.Set("Content-Length", length);
      framing_ = Framing::Length;
      remaining_ = buffer_.size();
    } else {
      h.Del("Content-Length");
      if (info_.head) {
        framing_ = Framing::None;
      } else if (info_.http10) {
        framing_ = Framing::UntilClose;
        keepAlive_ = false;
      } else {
        h.Set("Transfer-Encoding", "chunked");
        framing_ = Framing::Chunked;
      }
    }
    if (info_.head) {
      framing_ = Framing::None;
    }
  }
  if (closeRequested(h)) {
    keepAlive_ = false;
  }
  if (!keepAlive_) {
    h.Set("Connection", "close");
  } else if (info_.http10) {
    h.Set("Connection", "keep-alive");
  }

  std::string head = "HTTP/1.1 ";
  appendDecimal(head, static_cast<std::size_t>(status < 0 ? 0 : status));
  head.push_back(' ');
  const std::string_view reason = StatusText(status);
  if (reason.empty()) {
    head.append("status code ");
    appendDecimal(head, static_cast<std::size_t>(status < 0 ? 0 : status));
  } else {
    head.append(reason);
  }
  head.append("\r\n");
  for (const auto& [name, value] : h.Lines()) {
    if (!ascii::IsToken(name)) {
      continue;
    }
    head.append(name).append(": ");
    appendHeaderValue(head, value);
    head.append("\r\n");
  }
  head.append("\r\n");

  const std::string body = std::exchange(buffer_, {});
  switch (framing_) {
    case Framing::None:
      return send(head);
    case Framing::Length: {
      const std::size_t n = std::min(body.size(), remaining_);
      remaining_ -= n;
      Status sent = send(head, std::string_view(body).substr(0, n));
      if (sent && n < body.size()) {
        return Fail("http: wrote more than the declared Content-Length");
      }
      return sent;
    }
    case Framing::Chunked:
      if (body.empty()) {
        return send(head);
      }
      appendChunkSize(head, body.size());
      return send(head, body, "\r\n");
    case Framing::UntilClose:
      return send(head, body);
  }
  return {};
}

Status ConnWriter::sendBody(std::string_view bytes, bool last) {
  Status sent = sendBodyBytes(bytes, last);
  if (sent && !last) {
    // A connection shares its thread with others: a long answer gives way after each chunk,
    // so small requests on the same thread are not held up for the whole page.
    net::post(yield_);
  }
  return sent;
}

Status ConnWriter::sendBodyBytes(std::string_view bytes, bool last) {
  switch (framing_) {
    case Framing::None:
      return {};
    case Framing::Length: {
      const std::size_t n = std::min(bytes.size(), remaining_);
      remaining_ -= n;
      Status sent = n > 0 ? send(bytes.substr(0, n)) : Status{};
      if (sent && n < bytes.size()) {
        return Fail("http: wrote more than the declared Content-Length");
      }
      return sent;
    }
    case Framing::Chunked: {
      if (bytes.empty()) {
        return last ? send(lastChunk) : Status{};
      }
      std::string size;
      appendChunkSize(size, bytes.size());
      return send(size, bytes, last ? "\r\n0\r\n\r\n" : "\r\n");
    }
    case Framing::UntilClose:
      return bytes.empty() ? Status{} : send(bytes);
  }
  return {};
}

Status ConnWriter::send(std::string_view a, std::string_view b, std::string_view c) {
  const std::array<net::const_buffer, 3> buffers = {net::buffer(a.data(), a.size()),
                                                    net::buffer(b.data(), b.size()),
                                                    net::buffer(c.data(), c.size())};
  boost::system::error_code ec;
  net::async_write(socket_, buffers, yield_[ec]);
  if (ec) {
    failed_ = vantrel::Error("write tcp " + std::string(info_.remoteAddr) + ": " + ec.message());
    return Fail(*failed_);
  }
  if (info_.progress) {
    info_.progress();
  }
  return {};
}

}  // namespace vantrel::http
