#include "platform/http/detail/connection.hpp"

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <exception>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/http/answers.hpp"
#include "platform/http/detail/conn_writer.hpp"
#include "platform/http/framing.hpp"
#include "platform/http/limits.hpp"
#include "platform/http/server.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace vantrel::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// An answer sent before the request was read in full is followed by reading (and dropping) up
// to this much of what the client still sends; closing with unread input would reset the
// connection and could destroy the answer before the client reads it. It covers what the two
// ends' socket buffers can hold in flight (several MiB each on Linux), so a client that stops
// sending once it sees the answer always gets to read it.
constexpr std::size_t lingerBytes = 16 << 20;

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

// Watchdog holds a connection to its time limits: one timer, armed for the current deadline,
// which shuts the socket down when the deadline passes. Moving the deadline later costs no
// timer operation; the timer finds the new deadline when it fires and waits again.
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Stage { Idle, Headers, Body, Response };

  Watchdog(tcp::socket& socket, std::string_view remoteAddr)
      : state_(std::make_shared<State>(socket, remoteAddr)) {}
  ~Watchdog() {
    state_->live = false;
    state_->timer.cancel();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Expect starts a stage: it must end within its limit of start.
  // The clock is read in the caller's frame: read in here, one frame deeper on the coroutine
  // stack, AddressSanitizer reported a stale red zone under it in about one run in ten (Debian's
  // Boost.Context has no stack-switch annotations).
  void Expect(Stage stage, Clock::time_point start = Clock::now()) {
    state_->stage = stage;
    state_->deadline = start + limit(stage);
    arm(state_);
  }
  // Progress restarts the limit of the current stage (a write was completed).
  void Progress() { state_->deadline = Clock::now() + limit(state_->stage); }

 private:
  struct State {
    State(tcp::socket& s, std::string_view r) : socket(s), remoteAddr(r), timer(s.get_executor()) {}
    tcp::socket& socket;
    std::string_view remoteAddr;
    net::steady_timer timer;
    Stage stage = Stage::Headers;
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point scheduled = Clock::time_point::max();
    bool live = true;  // false once the connection is done: a late timer touches nothing
  };

  static std::chrono::seconds limit(Stage stage) {
    switch (stage) {
      case Stage::Idle:
        return IdleTimeout;
      case Stage::Headers:
        return HeaderTimeout;
      case Stage::Body:
        return BodyTimeout;
      case Stage::Response:
        return SendTimeout;
    }
    return HeaderTimeout;
  }

  static std::string_view name(Stage stage) {
    switch (stage) {
      case Stage::Idle:
        return "next request";
      case Stage::Headers:
        return "request headers";
      case Stage::Body:
        return "request body";
      case Stage::Response:
        return "client to read";
    }
    return "";
  }

  static void arm(const std::shared_ptr<State>& state) {
    if (state->scheduled <= state->deadline) {
      return;  // the pending wait ends first and waits again for the rest
    }
    state->scheduled = state->deadline;
    state->timer.expires_at(state->deadline);
    state->timer.async_wait([state](const boost::system::error_code& ec) { fired(state, ec); });
  }

  static void fired(const std::shared_ptr<State>& state, const boost::system::error_code& ec) {
    if (ec == net::error::operation_aborted || !state->live) {
      return;
    }
    state->scheduled = Clock::time_point::max();
    if (Clock::now() < state->deadline) {
      arm(state);
      return;
    }
    state->live = false;
    log::Debug("Closing connection after time limit",
               {{"remoteAddr", state->remoteAddr},
                {"waitingFor", name(state->stage)},
                {"limit", std::chrono::duration_cast<timeutil::Duration>(limit(state->stage))}});
    boost::system::error_code ignored;
    if (state->stage == Stage::Response) {
      // What the client never read is dropped at once rather than kept for it in the kernel.
      state->socket.set_option(net::socket_base::linger(true, 0), ignored);
    }
    state->socket.cancel(ignored);
    ::shutdown(state->socket.native_handle(), SHUT_RDWR);
  }

  std::shared_ptr<State> state_;
};

void lingeringClose(tcp::socket& socket, Watchdog& watchdog, const net::yield_context& yield) {
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  watchdog.Expect(Watchdog::Stage::Body);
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

// refuse answers a request that is not served, then closes the connection: 413 in the error
// form, other statuses as their status line in plain text. The refusal is told to refused.
void refuse(tcp::socket& socket, std::string_view remoteAddr, int status, Watchdog& watchdog,
            const net::yield_context& yield, const RefusedHook& refused, const Refused& request) {
  tell(refused, request, status);
  watchdog.Expect(Watchdog::Stage::Response);
  ConnWriter w(socket, yield,
               {.head = false,
                .http10 = false,
                .keepAlive = false,
                .remoteAddr = remoteAddr,
                .progress = [&watchdog] { watchdog.Progress(); }});
  if (status == 413) {
    PlainError(w, 413, "request body too large");
  } else {
    w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(status);
    (void)w.Write(std::to_string(status) + " " + std::string(StatusText(status)));
  }
  if (w.Finish()) {
    lingeringClose(socket, watchdog, yield);
  }
}

// refuseUnread answers a request that could not be read, when there is a client left to answer.
void refuseUnread(tcp::socket& socket, std::string_view remoteAddr, const beast::error_code& ec,
                  Watchdog& watchdog, const net::yield_context& yield, const RefusedHook& refused,
                  const bhttp::request_parser<bhttp::string_body>& parser) {
  const auto& httpErrors = bhttp::make_error_code(bhttp::error::bad_method).category();
  if (ec.category() != httpErrors || ec == bhttp::error::end_of_stream ||
      ec == bhttp::error::partial_message) {
    return;  // the client went away, or a time limit closed the connection
  }
  const int status = ec == bhttp::error::body_limit ? 413 : ec == bhttp::error::header_limit ? 431 : 400;
  refuse(socket, remoteAddr, status, watchdog, yield, refused, refused ? refusedRequest(parser) : Refused{});
}

// framingStatus is CheckFraming on a parsed header, or 431 when its request line and fields
// together exceed the header block (the parser bounds each of them on its own).
int framingStatus(const bhttp::request_parser<bhttp::string_body>::value_type& header) {
  std::vector<std::string_view> codings;
  std::vector<std::string_view> hosts;
  std::size_t bytes = header.method_string().size() + header.target().size() + 12;
  for (const auto& field : header) {
    bytes += field.name_string().size() + field.value().size() + 4;
    if (field.name() == bhttp::field::transfer_encoding) {
      codings.push_back(view(field.value()));
    } else if (field.name() == bhttp::field::host) {
      hosts.push_back(view(field.value()));
    }
  }
  if (bytes > HeaderBlockBytes) {
    return 431;
  }
  return CheckFraming(header.version(), codings, hosts);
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
                     const std::function<void(Phase)>& phase, net::yield_context yield) {
  const char top = 0;
  const auto stackTop = reinterpret_cast<std::uintptr_t>(&top);
  const auto enter = [&phase](Phase p) {
    if (phase) {
      phase(p);
    }
  };
  Watchdog watchdog(socket, remoteAddr);
  watchdog.Expect(Watchdog::Stage::Headers);
  beast::flat_buffer buffer;
  for (bool first = true; !stopping(); first = false) {
    beast::error_code ec;
    if (!first) {
      if (buffer.size() == 0) {
        // An idle connection holds no buffer: a server keeps one connection per agent.
        buffer.shrink_to_fit();
        enter(Phase::Idle);
        watchdog.Expect(Watchdog::Stage::Idle);
        socket.async_wait(tcp::socket::wait_read, yield[ec]);
        if (ec || stopping()) {
          return;
        }
      }
      enter(Phase::Headers);
      watchdog.Expect(Watchdog::Stage::Headers);
    }
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(HeaderBlockBytes);
    parser.body_limit(Server::MaxBodyBytes);
    bhttp::async_read_header(socket, buffer, parser, yield[ec]);
    enter(Phase::Busy);
    if (ec) {
      refuseUnread(socket, remoteAddr, ec, watchdog, yield, refused, parser);
      return;
    }
    if (const int status = framingStatus(parser.get()); status != 0) {
      refuse(socket, remoteAddr, status, watchdog, yield, refused, refused ? refusedRequest(parser) : Refused{});
      return;
    }
    if (!parser.is_done()) {
      watchdog.Expect(Watchdog::Stage::Body);
      const auto& header = parser.get();
      if (header.version() >= 11 && text::EqualFold(view(header[bhttp::field::expect]), "100-continue")) {
        constexpr std::string_view proceed = "HTTP/1.1 100 Continue\r\n\r\n";
        net::async_write(socket, net::buffer(proceed.data(), proceed.size()), yield[ec]);
        if (ec) {
          return;
        }
      }
      bhttp::async_read(socket, buffer, parser, yield[ec]);
      if (ec) {
        refuseUnread(socket, remoteAddr, ec, watchdog, yield, refused, parser);
        return;
      }
    }

    watchdog.Expect(Watchdog::Stage::Response);
    bhttp::request<bhttp::string_body> message = parser.release();
    std::vector<Request::Header> headers;
    headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
    for (const auto& field : message) {
      headers.emplace_back(view(field.name_string()), view(field.value()));
    }
    const ConnWriter::RequestInfo info{.head = message.method_string() == "HEAD",
                                       .http10 = message.version() == 10,
                                       .keepAlive = message.keep_alive(),
                                       .remoteAddr = remoteAddr,
                                       .progress = [&watchdog] { watchdog.Progress(); }};
    Request request = NewRequest(std::string(view(message.method_string())), std::string(view(message.target())),
                                 std::move(headers), std::move(message.body()), std::string(remoteAddr));
    if (!request.PathValid()) {
      refuse(socket, remoteAddr, 400, watchdog, yield, refused,
             {std::string(request.Method()), std::string(request.Target())});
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
