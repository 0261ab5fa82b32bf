#include "platform/http/detail/conn_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/answers.hpp"
#include "platform/http/ascii.hpp"
#include "platform/strconv/strconv.hpp"
#include "platform/text/text.hpp"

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

// appendHeaderValue keeps a value on its own line: a CR or LF that reached a header (from a
// decoded path, say) would otherwise start a header of the client's choosing.
void appendHeaderValue(std::string& out, std::string_view value) {
  for (const char c : value) {
    out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  }
}

bool closeRequested(const HeaderMap& headers) {
  for (const std::string_view value : headers.GetAll("Connection")) {
    if (text::EqualFold(text::TrimSpaceTab(value), "close")) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view HTTPDate() {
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
    const int n =
        std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                      months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    length = static_cast<std::size_t>(n);
    cachedSecond = now;
  }
  return {text, length};
}

ConnWriter::ConnWriter(Socket& socket, Yield yield, RequestInfo info)
    : socket_(&socket), yield_(std::move(yield)), info_(info), keepAlive_(info.keepAlive) {}

ConnWriter::ConnWriter(std::string& out, RequestInfo info)
    : out_(&out), info_(info), keepAlive_(info.keepAlive) {}

Status ConnWriter::Write(std::string_view bytes) {
  if (failed_) {
    return Fail(*failed_);
  }
  if (Status ok = start_.CheckBody(bytes); !ok) {
    return ok;
  }
  bool excess = false;
  while (!bytes.empty()) {
    if (settled_ && framing_ == Framing::None) {
      return {};  // a HEAD answer: the body is not sent
    }
    if (settled_ && framing_ == Framing::Length && bytes.size() > remaining_ - buffer_.size()) {
      bytes = bytes.substr(0, remaining_ - buffer_.size());
      excess = true;
      continue;
    }
    // Once the framing is settled the body goes out in larger pieces: one system call per
    // StreamBytes rather than per BufferBytes.
    const std::size_t limit = settled_ ? StreamBytes : BufferBytes;
    if (buffer_.size() < limit) {
      const std::size_t n = std::min(bytes.size(), limit - buffer_.size());
      buffer_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      continue;
    }
    // The buffer is full and more follows. The first fill settles the framing; its bytes stay
    // and the buffer grows to a whole piece, so a page of a few KiB still leaves in one write
    // with its header and its end.
    if (!settled_) {
      if (!settle(false)) {
        excess = true;
      }
      continue;
    }
    if (Status sent = sendPiece(false); !sent) {
      return sent;
    }
  }
  if (excess) {
    return Fail("http: wrote more than the declared Content-Length");
  }
  return {};
}

Status ConnWriter::Flush() {
  if (failed_) {
    return Fail(*failed_);
  }
  if (Status ok = start_.Check(); !ok) {
    return ok;
  }
  if (!settled_ && !settle(false)) {
    return Fail("http: wrote more than the declared Content-Length");
  }
  return {};
}

Status ConnWriter::Finish() {
  if (failed_) {
    return Fail(*failed_);
  }
  if (Status ok = start_.Check(); !ok) {
    return ok;
  }
  if (!settled_) {
    (void)settle(buffer_.size() < BufferBytes);  // the handler is gone: an excess just drops
  }
  Status sent = sendPiece(true);
  if (framing_ == Framing::Length && remaining_ > 0) {
    keepAlive_ = false;  // the client would read the next answer as the rest of this body
  }
  return sent;
}

bool ConnWriter::settle(bool final) {
  const int status = start_.Code();
  settled_ = true;
  bool fits = true;
  HeaderMap& h = headers_;
  if (!h.Get("Date")) {
    h.Set("Date", HTTPDate());
  }
  h.Del("Transfer-Encoding");
  start_.DefaultContentType(h, buffer_);
  framing_ = Framing::None;
  if (BodyAllowed(status)) {
    const auto declared = h.Get("Content-Length").and_then(parseLength);
    if (declared) {
      framing_ = Framing::Length;
      remaining_ = *declared;
      if (buffer_.size() > remaining_) {
        buffer_.resize(remaining_);
        fits = false;
      }
    } else if (final) {
      std::string length;
      strconv::AppendInt(length, buffer_.size());
      h.Set("Content-Length", length);
      framing_ = Framing::Length;
      remaining_ = buffer_.size();
    } else {
      h.Del("Content-Length");
      // HTTP/1.0 has no chunks: such a client reads the body up to the close.
      if (!info_.head && info_.http10) {
        framing_ = Framing::UntilClose;
        keepAlive_ = false;
      } else if (!info_.head) {
        h.Set("Transfer-Encoding", "chunked");
        framing_ = Framing::Chunked;
      }
    }
    if (info_.head) {
      framing_ = Framing::None;
    }
  }
  if (framing_ == Framing::None) {
    buffer_.clear();
  }
  if (closeRequested(h)) {
    keepAlive_ = false;
  }
  if (!keepAlive_) {
    h.Set("Connection", "close");
  } else if (info_.http10) {
    h.Set("Connection", "keep-alive");  // the answer speaks 1.1; a 1.0 client closes unless told
  }

  std::string& head = head_;
  head = "HTTP/1.1 ";
  strconv::AppendInt(head, status);  // 100..999: checked by start_
  head.push_back(' ');
  const std::string_view reason = StatusText(status);
  if (reason.empty()) {
    head.append("status code ");
    strconv::AppendInt(head, status);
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
  return fits;
}

Status ConnWriter::sendPiece(bool last) {
  const std::string_view head = headSent_ ? std::string_view() : std::string_view(head_);
  const std::string_view body = buffer_;
  Status sent;
  switch (framing_) {
    case Framing::None:
      if (!head.empty()) {
        sent = send(head, {}, {}, {});
      }
      break;
    case Framing::Length:
    case Framing::UntilClose:
      if (!head.empty() || !body.empty()) {
        sent = send(head, body, {}, {});
      }
      if (framing_ == Framing::Length) {
        remaining_ -= body.size();
      }
      break;
    case Framing::Chunked:
      if (body.empty()) {
        if (!head.empty() || last) {
          sent = send(head, last ? lastChunk : std::string_view(), {}, {});
        }
      } else {
        char size[24];
        auto [end, ec] = std::to_chars(size, size + sizeof size - 2, body.size(), 16);
        *end++ = '\r';
        *end++ = '\n';
        sent = send(head, std::string_view(size, static_cast<std::size_t>(end - size)), body,
                    last ? "\r\n0\r\n\r\n" : "\r\n");
      }
      break;
  }
  headSent_ = true;
  head_ = std::string();
  buffer_.clear();
  if (sent && !last && yield_) {
    // A connection shares its thread with others: a long answer gives way after each piece,
    // so small requests on the same thread are not held up for the whole page.
    net::post(InMemory(ops_, *yield_));
  }
  return sent;
}

Status ConnWriter::send(std::string_view head, std::string_view a, std::string_view b, std::string_view c) {
  if (out_ != nullptr) {
    out_->append(head).append(a).append(b).append(c);
    return {};
  }
  const std::array<net::const_buffer, 4> buffers = {
      net::buffer(head.data(), head.size()), net::buffer(a.data(), a.size()), net::buffer(b.data(), b.size()),
      net::buffer(c.data(), c.size())};
  boost::system::error_code ec;
  // Asio's own rule would cut a piece with its chunk framing into 64 KiB writes and a small rest.
  // Each partial write is progress too: a client that reads slowly still moves.
  std::size_t told = 0;
  const auto whole = [this, &told](const boost::system::error_code& failed, std::size_t sent) -> std::size_t {
    if (info_.progress != nullptr && sent > told) {
      info_.progress->Accepted(sent - told);
      told = sent;
    }
    return failed ? 0 : std::numeric_limits<std::size_t>::max();
  };
  const std::size_t sent = net::async_write(*socket_, buffers, whole, InMemory(ops_, (*yield_)[ec]));
  if (ec) {
    failed_ = Error("write tcp " + std::string(info_.remoteAddr) + ": " + ec.message());
    return Fail(*failed_);
  }
  if (info_.progress != nullptr) {
    if (sent > told) {
      info_.progress->Accepted(sent - told);
    }
    info_.progress->Completed();
  }
  return {};
}

}  // namespace vantrel::http
