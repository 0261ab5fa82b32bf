#include "platform/http/connection.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/http/answers.hpp"
#include "platform/http/ascii.hpp"
#include "platform/http/conn_writer.hpp"
#include "platform/http/server.hpp"
#include "platform/log/log.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace vantrel::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

constexpr std::size_t headerLimit = 1 << 20;
// An answer sent before the request was read in full is followed by reading (and dropping) up
// to this much of what the client still sends; closing with unread input would reset the
// connection and could destroy the answer before the client reads it. It covers what the two
// ends' socket buffers can hold in flight (several MiB each on Linux), so a client that stops
// sending once it sees the answer always gets to read it.
constexpr std::size_t lingerBytes = 16 << 20;

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

void lingeringClose(tcp::socket& socket, const net::yield_context& yield) {
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 16384> sink;
  for (std::size_t total = 0; !ec && total < lingerBytes;) {
    total += socket.async_read_some(net::buffer(sink), yield[ec]);
  }
}

// Refused names a request that the server answers itself: its method and target, as far as
// they could be read.
struct Refused {
  std::string method;
  std::string target;
};

// refusedRequest is the method and target of a request that failed to read, as far as the
// parser got: it keeps the request line once it has read it, also when a later header line or
// the body is refused.
Refused refusedRequest(const bhttp::request_parser<bhttp::string_body>& parser) {
  return {std::string(view(parser.get().method_string())), std::string(view(parser.get().target()))};
}

// tell hands a refusal to the hook: method and raw path (no query), as the router sees them.
void tell(const RefusedHook& refused, const Refused& request, int status) {
  if (!refused) {
    return;
  }
  if (request.target.empty()) {
    refused({}, {}, status);
    return;
  }
  const Request r = NewRequest(request.method, request.target);
  refused(r.Method(), r.RawPath(), status);
}

// refuse answers a request that could not be read, when there is a client left to answer.
void refuse(tcp::socket& socket, std::string_view remoteAddr, const beast::error_code& ec,
            const net::yield_context& yield, const RefusedHook& refused = {}, const Refused& request = {}) {
  const auto& httpErrors = bhttp::make_error_code(bhttp::error::bad_method).category();
  if (ec.category() != httpErrors || ec == bhttp::error::end_of_stream ||
      ec == bhttp::error::partial_message) {
    return;  // the client went away
  }
  tell(refused, request, ec == bhttp::error::body_limit ? 413 : ec == bhttp::error::header_limit ? 431 : 400);
  ConnWriter w(socket, yield, {.head = false, .http10 = false, .keepAlive = false, .remoteAddr = remoteAddr});
  if (ec == bhttp::error::body_limit) {
    Error(w, 413, "request body too large");
  } else {
    const std::string_view text =
        ec == bhttp::error::header_limit ? "431 Request Header Fields Too Large" : "400 Bad Request";
    w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(ec == bhttp::error::header_limit ? 431 : 400);
    (void)w.Write(text);
  }
  if (w.Finish()) {
    lingeringClose(socket, yield);
  }
}

void badRequest(tcp::socket& socket, std::string_view remoteAddr, const net::yield_context& yield,
                const RefusedHook& refused, const Refused& request) {
  refuse(socket, remoteAddr, bhttp::make_error_code(bhttp::error::bad_target), yield, refused, request);
}

// afterUnwind clears the poison that the frames an exception unwound leave behind on the
// coroutine stack. AddressSanitizer does that itself only on a thread's own stack, so without
// this the next calls from here would be reported as overflows.
void afterUnwind([[maybe_unused]] std::uintptr_t stackTop) {
#if defined(__SANITIZE_ADDRESS__)
  const char here = 0;
  const auto current = reinterpret_cast<std::uintptr_t>(&here);
  const std::uintptr_t bottom = stackTop - ConnectionStackBytes + 4096;
  if (current > bottom) {
    __asan_unpoison_memory_region(reinterpret_cast<const void*>(bottom), current - bottom);
  }
#endif
}

// runHandler calls the handler; whatever it throws ends only this connection.
bool runHandler(const Handler& handler, Request& r, ConnWriter& w, std::uintptr_t stackTop) {
  std::string failure;
  try {
    handler(r, w);
    return true;
  } catch (const boost::context::detail::forced_unwind&) {
    throw;  // the coroutine is being destroyed; its stack must unwind
  } catch (const std::exception& e) {
    afterUnwind(stackTop);
    failure = e.what();
  } catch (...) {
    afterUnwind(stackTop);
    failure = "unknown exception";
  }
  log::Error("Request handler failed",
             {{"remoteAddr", r.RemoteAddr()}, {"path", r.Path()}, {"error", failure}});
  return false;
}

}  // namespace

void ServeConnection(tcp::socket& socket, std::string_view remoteAddr, const Handler& handler,
                     const std::function<bool()>& stopping, const RefusedHook& refused,
                     net::yield_context yield) {
  const char top = 0;
  const auto stackTop = reinterpret_cast<std::uintptr_t>(&top);
  beast::flat_buffer buffer;
  while (!stopping()) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(headerLimit);
    parser.body_limit(Server::MaxBodyBytes);
    beast::error_code ec;
    bhttp::async_read_header(socket, buffer, parser, yield[ec]);
    if (ec) {
      refuse(socket, remoteAddr, ec, yield, refused, refused ? refusedRequest(parser) : Refused{});
      return;
    }
    if (!parser.is_done()) {
      const auto& header = parser.get();
      if (header.version() >= 11 && ascii::EqualFold(view(header[bhttp::field::expect]), "100-continue")) {
        constexpr std::string_view proceed = "HTTP/1.1 100 Continue\r\n\r\n";
        net::async_write(socket, net::buffer(proceed.data(), proceed.size()), yield[ec]);
        if (ec) {
          return;
        }
      }
      bhttp::async_read(socket, buffer, parser, yield[ec]);
      if (ec) {
        refuse(socket, remoteAddr, ec, yield, refused, refused ? refusedRequest(parser) : Refused{});
        return;
      }
    }

    bhttp::request<bhttp::string_body> message = parser.release();
    std::vector<Request::Header> headers;
    headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
    for (const auto& field : message) {
      headers.emplace_back(view(field.name_string()), view(field.value()));
    }
    const ConnWriter::RequestInfo info{.head = message.method_string() == "HEAD",
                                       .http10 = message.version() == 10,
                                       .keepAlive = message.keep_alive(),
                                       .remoteAddr = remoteAddr};
    Request request = NewRequest(std::string(view(message.method_string())), std::string(view(message.target())),
                                 std::move(headers), std::move(message.body()), std::string(remoteAddr));
    if (!request.PathValid()) {
      badRequest(socket, remoteAddr, yield, refused, {std::string(request.Method()), std::string(request.Target())});
      return;
    }

    ConnWriter w(socket, yield, info);
    if (!runHandler(handler, request, w, stackTop)) {
      return;
    }
    if (!w.Finish() || !w.KeepAlive()) {
      return;
    }
  }
}

}  // namespace vantrel::http
