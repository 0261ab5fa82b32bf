#include "platform/http/conn_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/http/answers.hpp"
#include "platform/http/ascii.hpp"

namespace vantrel::http {
namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;

std::optional<std::size_t> parseLength(std::string_view text) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return n;
}

// oneLine keeps a value on its own line: a CR or LF that reached a header (from a decoded
// path, say) would otherwise start a header of the client's choosing.
std::string_view oneLine(std::string_view value, std::string& scratch) {
  if (value.find_first_of("\r\n") == std::string_view::npos) {
    return value;
  }
  scratch.assign(value);
  std::ranges::replace(scratch, '\r', ' ');
  std::ranges::replace(scratch, '\n', ' ');
  return scratch;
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
    const int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                                tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                                tm.tm_sec);
    length = static_cast<std::size_t>(n);
    cachedSecond = now;
  }
  return {text, length};
}

ConnWriter::ConnWriter(net::ip::tcp::socket& socket, net::yield_context yield, RequestInfo info)
    : socket_(socket), yield_(std::move(yield)), info_(info), keepAlive_(info.keepAlive) {}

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
    // The buffer is full and more follows, so it is not the last piece.
    if (!settled_ && !settle(false)) {
      excess = true;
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
    return failed_ ? Fail(*failed_) : Fail("http: wrote more than the declared Content-Length");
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
    if (failed_) {
      return Fail(*failed_);
    }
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
  start_.DefaultContentType(h, buffer_);

  Message& m = message_.emplace();
  m.version(11);  // whatever the client speaks
  m.result(static_cast<unsigned>(status));
  const std::string_view reason = StatusText(status);
  m.reason(reason.empty() ? "status code " + std::to_string(status) : std::string(reason));
  try {
    std::string scratch;
    for (const auto& [name, value] : h.Lines()) {
      if (ascii::IsToken(name) && !ascii::EqualFold(name, "Transfer-Encoding")) {
        m.insert(name, oneLine(value, scratch));
      }
    }
  } catch (const std::length_error&) {
    failed_ = vantrel::Error("http: header line too long");
    return false;
  }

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
      m.content_length(buffer_.size());
      framing_ = Framing::Length;
      remaining_ = buffer_.size();
    } else {
      m.content_length(boost::none);
      // HTTP/1.0 has no chunks: such a client reads the body up to the close.
      if (!info_.head && info_.http10) {
        framing_ = Framing::UntilClose;
        keepAlive_ = false;
      } else if (!info_.head) {
        m.chunked(true);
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
  if (!m.keep_alive()) {
    keepAlive_ = false;  // the handler asked for the close
  }
  if (!keepAlive_) {
    m.keep_alive(false);
  } else if (info_.http10) {
    m.set(bhttp::field::connection, "keep-alive");  // a 1.0 client closes unless told
  }
  serializer_.emplace(m);
  return fits;
}

Status ConnWriter::sendPiece(bool last) {
  const bool headSent = serializer_->is_header_done();
  bhttp::buffer_body::value_type& body = message_->body();
  body.data = buffer_.empty() ? nullptr : buffer_.data();
  body.size = buffer_.size();
  body.more = !last && framing_ != Framing::None;
  // The serializer puts the header in front of the first piece and the final chunk after the
  // last, so each goes out in the same write as its neighbour.
  const bool nothing = headSent && buffer_.empty() && !(last && framing_ == Framing::Chunked);
  if (framing_ == Framing::Length) {
    remaining_ -= buffer_.size();
  }
  boost::system::error_code ec;
  if (!nothing && !(headSent && framing_ == Framing::None)) {
    bhttp::async_write(socket_, *serializer_, yield_[ec]);
  }
  buffer_.clear();
  if (ec && ec != bhttp::error::need_buffer) {
    failed_ = vantrel::Error("write tcp " + std::string(info_.remoteAddr) + ": " + ec.message());
    return Fail(*failed_);
  }
  if (!last) {
    // A connection shares its thread with others: a long answer gives way after each piece,
    // so small requests on the same thread are not held up for the whole page.
    net::post(yield_);
  }
  return {};
}

}  // namespace vantrel::http
