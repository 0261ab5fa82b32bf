#include "platform/http/detail/connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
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
#include "platform/log/flood.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

// How a connection is served. Handlers are plain synchronous code that writes its answer as it
// renders (a page streams through a 4 KiB buffer, its writes suspend), so they run on a
// stackful coroutine; everything a connection does before its request is whole (waiting for
// it, reading its headers and body) and after its answer (waiting for the next) runs as
// completion handlers, which hold no stack. The stack is borrowed from a pool for the handler
// and its answer only. The other way, C++20 coroutines, would make every writer, component and
// page a coroutine down to each Write; measured, both give an idle connection well under a
// KiB, and this one keeps the handlers as they read.

namespace vantrel::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using Parser = bhttp::request_parser<bhttp::string_body>;
using Timer = net::basic_waitable_timer<Clock, net::wait_traits<Clock>, net::io_context::executor_type>;

// An answer sent before the request was read in full is followed by reading (and dropping) up
// to this much of what the client still sends; closing with unread input would reset the
// connection and could destroy the answer before the client reads it. It covers what the two
// ends' socket buffers can hold in flight (several MiB each on Linux), so a client that stops
// sending once it sees the answer always gets to read it.
constexpr std::size_t lingerBytes = 16 << 20;

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

// ExactAllocator gives an operation exactly the memory it needs. Asio's default reuses the
// thread's last freed operation block, which after a request is a write's, several times the
// size of the waits an idle connection keeps pending, and a server keeps one per agent.
template <typename T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <typename U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}  // NOLINT: converting, as allocators are
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
  friend bool operator==(const ExactAllocator&, const ExactAllocator&) = default;
};

// exact binds a waiting operation's handler to ExactAllocator.
template <typename Handler>
auto exact(Handler&& handler) {
  return net::bind_allocator(ExactAllocator<void>(), std::forward<Handler>(handler));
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
Refused refusedRequest(const Parser& parser) {
  return {std::string(view(parser.get().method_string())), std::string(view(parser.get().target()))};
}

// refusedRequest is the method and target of a request read whole.
Refused refusedRequest(const Request& r) { return {std::string(r.Method()), std::string(r.Target())}; }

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

// framingStatus is CheckFraming on a parsed header, or 431 when its request line and fields
// together exceed the header block (the parser bounds each of them on its own).
int framingStatus(const Parser::value_type& header) {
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

// bodyRoom is what a body asks of the bodies budget: its length, which the parser has checked
// against the body limit already, or for a chunked body, whose size is known only once read,
// room for the largest. (Read from the field: the parser's own optional length trips GCC's
// uninitialised-use warning once inlined.)
std::size_t bodyRoom(const Parser& parser) {
  if (parser.chunked()) {
    return Server::MaxBodyBytes;
  }
  const std::string_view text = view(parser.get()[bhttp::field::content_length]);
  std::size_t length = Server::MaxBodyBytes;
  (void)std::from_chars(text.data(), text.data() + text.size(), length);
  return std::min(length, Server::MaxBodyBytes);
}

// afterUnwind clears the poison that the frames an exception unwound leave behind on the
// coroutine stack. AddressSanitizer does that itself only on a thread's own stack, so without
// this the next calls from here would be reported as overflows.
void afterUnwind([[maybe_unused]] std::uintptr_t stackTop, [[maybe_unused]] std::size_t stackBytes) {
#if defined(__SANITIZE_ADDRESS__)
  const char here = 0;
  const auto current = reinterpret_cast<std::uintptr_t>(&here);
  const std::uintptr_t bottom = stackTop - stackBytes + 4096;
  if (current > bottom) {
    __asan_unpoison_memory_region(reinterpret_cast<const void*>(bottom), current - bottom);
  }
#endif
}

// callHandler calls the handler; whatever it throws ends only this connection.
bool callHandler(const Handler& handler, Request& r, ConnWriter& w, std::uintptr_t stackTop,
                 std::size_t stackBytes) {
  const log::RequestScope request;  // its WARN and ERROR lines are held to their share
  std::string failure;
  try {
    handler(r, w);
    return true;
  } catch (const boost::context::detail::forced_unwind&) {
    throw;  // the coroutine is being destroyed; its stack must unwind
  } catch (const std::exception& e) {
    afterUnwind(stackTop, stackBytes);
    failure = e.what();
  } catch (...) {
    afterUnwind(stackTop, stackBytes);
    failure = "unknown exception";
  }
  log::Error("Request handler failed",
             {{"remoteAddr", r.RemoteAddr()}, {"path", r.Path()}, {"error", failure}});
  return false;
}

// Connection is one served socket. It lives as long as an operation of its own is pending:
// each completion handler holds it, and the last one to let go closes the socket.
class Connection final : public std::enable_shared_from_this<Connection>, private ConnWriter::Progress {
 public:
  Connection(Socket socket, std::string remoteAddr, const ConnectionContext& context, unsigned thread,
             std::optional<ConnTable::Handle> handle)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        remoteAddr_(std::move(remoteAddr)),
        context_(context),
        thread_(thread),
        home_(thread),
        handle_(handle) {}

  // Untracked before it is closed, so no shutdown of the table reaches a descriptor number
  // that a newer socket has taken over.
  ~Connection() {
    if (x_) {
      giveBodyRoom();
      givePoolTurn();
    }
    if (handle_ && context_.table != nullptr) {
      closedForRoom_ = context_.table->Remove(*handle_);
    }
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    if (context_.ended) {
      context_.ended(closedForRoom_);
    }
  }

  // Start waits for the first request; its headers are due HeaderTimeout after the accept.
  void Start() {
    expect(Stage::Headers, Clock::now());
    awaitBytes();
  }

 private:
  // Stage is what the connection's timer holds it to: the time limits of limits.hpp, and
  // TurnWait while a request waits for a handler stack or for room for its body.
  enum class Stage { Idle, Headers, Body, Response, Turn };

  std::shared_ptr<Connection> self() { return shared_from_this(); }

  // --- waiting for a request, reading it -------------------------------------------------

  // nextRequest goes on after an answer: with a pipelined request buffered it reads it now;
  // otherwise the connection waits for the next one holding no buffer, as a server keeps one
  // connection per agent.
  void nextRequest() {
    if (context_.stopping.load()) {
      return;
    }
    if (x_ && x_->buffer.size() > 0) {
      enter(Phase::Headers, Stage::Headers);
      readHeader();
      return;
    }
    x_.reset();
    enter(Phase::Idle, Stage::Idle);
    socket_.async_wait(tcp::socket::wait_read, exact([self = self()](const beast::error_code& ec) {
                         if (ec || self->context_.stopping.load()) {
                           return;
                         }
                         self->enter(Phase::Headers, Stage::Headers);
                         self->readHeader();
                       }));
  }

  // awaitBytes waits for the first byte of the first request: a connection that sends
  // nothing holds no buffer and no parser.
  void awaitBytes() {
    if (context_.stopping.load()) {
      return;
    }
    socket_.async_wait(tcp::socket::wait_read, exact([self = self()](const beast::error_code& ec) {
                         if (!ec && !self->context_.stopping.load()) {
                           self->readHeader();
                         }
                       }));
  }

  void readHeader() {
    if (!x_) {
      x_ = std::make_unique<Exchange>();
    }
    x_->parser = std::make_unique<Parser>();
    x_->parser->header_limit(HeaderBlockBytes);
    x_->parser->body_limit(Server::MaxBodyBytes);
    bhttp::async_read_header(
        socket_, x_->buffer, *x_->parser,
        [self = self()](const beast::error_code& ec, std::size_t n) { self->onHeader(ec, n); });
  }

  void onHeader(const beast::error_code& ec, std::size_t n) {
    moved(n);
    const Clock::time_point now = Clock::now();
    enter(Phase::Busy, now);
    if (ec) {
      refuseUnread(ec);
      return;
    }
    if (const int status = framingStatus(x_->parser->get()); status != 0) {
      refuse(status, context_.refused ? refusedRequest(*x_->parser) : Refused{});
      return;
    }
    if (x_->parser->is_done()) {
      requestReady();
      return;
    }
    // The body's room is taken before it is read: bodies being read share one budget.
    x_->bodyStart = now;
    x_->wantedUnits = bodyRoom(*x_->parser);
    if (context_.bodies.TryTake(x_->wantedUnits)) {
      startBody();
    } else {
      waitTurn(context_.bodies, x_->wantedUnits, &Connection::startBody);
    }
  }

  // startBody reads the body, its room taken.
  void startBody() {
    x_->bodyUnits = x_->wantedUnits;
    expect(Stage::Body, x_->bodyStart);
    const auto& header = x_->parser->get();
    if (header.version() >= 11 && text::EqualFold(view(header[bhttp::field::expect]), "100-continue")) {
      static constexpr std::string_view proceed = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(socket_, net::buffer(proceed.data(), proceed.size()),
                       [self = self()](const beast::error_code& ec, std::size_t n) {
                         self->moved(n);
                         if (!ec) {
                           self->readBody();
                         }
                       });
      return;
    }
    readBody();
  }

  void readBody() {
    // What arrived with the headers (a report's whole body, as a rule) is parsed at once,
    // without a round through the event loop.
    if (x_->buffer.size() > 0) {
      beast::error_code ec;
      x_->parser->eager(true);
      const std::size_t n = x_->parser->put(x_->buffer.data(), ec);
      x_->buffer.consume(n);
      moved(n);
      if (ec && ec != bhttp::error::need_more) {
        refuseUnread(ec);
        return;
      }
      if (x_->parser->is_done()) {
        requestReady();
        return;
      }
    }
    bhttp::async_read_some(socket_, x_->buffer, *x_->parser,
                           [self = self()](const beast::error_code& ec, std::size_t n) {
                             self->moved(n);
                             if (ec) {
                               self->refuseUnread(ec);
                             } else if (!self->x_->parser->is_done()) {
                               self->readBody();
                             } else {
                               self->requestReady();
                             }
                           });
  }

  // requestReady makes the Request of a whole message, moves the connection to a long-answer
  // thread when the request is a long answer, and gives it a turn on a handler stack there.
  void requestReady() {
    bhttp::request<bhttp::string_body> message = x_->parser->release();
    x_->parser.reset();
    std::vector<Request::Header> headers;
    headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
    for (const auto& field : message) {
      headers.emplace_back(view(field.name_string()), view(field.value()));
    }
    x_->info = {.head = message.method_string() == "HEAD",
                .http10 = message.version() == 10,
                .keepAlive = message.keep_alive(),
                .remoteAddr = remoteAddr_,
                .progress = this};
    x_->request = std::make_unique<Request>(
        NewRequest(std::string(view(message.method_string())), std::string(view(message.target())),
                   std::move(headers), std::move(message.body()), remoteAddr_));
    if (!x_->request->PathValid()) {
      refuse(400, refusedRequest(*x_->request));
      return;
    }
    x_->pool = nullptr;
    if (context_.answerPool) {
      const int pool = context_.answerPool(*x_->request);
      if (pool >= 0 && static_cast<std::size_t>(pool) < context_.pools.size()) {
        x_->pool = context_.pools[static_cast<std::size_t>(pool)];
      }
    }
    if (context_.longAnswer && context_.threads.size() > context_.requestThreads &&
        context_.longAnswer(*x_->request)) {
      const unsigned longThreads = static_cast<unsigned>(context_.threads.size()) - context_.requestThreads;
      if (!moveTo(context_.requestThreads + home_ % longThreads)) {
        return;  // the socket is gone; so is the connection
      }
      onLongLane_ = true;
      net::post(socket_.get_executor(), [self = self()] { self->takeTurn(); });
      return;
    }
    takeTurn();
  }

  // next waits for the next request once an answer is sent. A connection answered on a
  // long-answer thread moves back to a request thread first: requests are read there.
  void next() {
    finishRequest();
    if (!onLongLane_) {
      nextRequest();
      return;
    }
    if (!moveTo(home_)) {
      return;
    }
    onLongLane_ = false;
    net::post(socket_.get_executor(), [self = self()] { self->nextRequest(); });
  }

  // moveTo moves the connection to another worker thread: its socket and its timer are
  // registered with that thread's io_context. Nothing is pending on the socket here; the
  // timer's pending wait ends, cancelled, on the old thread. False when the socket could not be
  // moved: it is then closed, and out of the table first, as its descriptor number is free.
  bool moveTo(unsigned thread) {
    net::io_context& to = *context_.threads[thread];
    boost::system::error_code ec;
    const tcp::endpoint local = socket_.local_endpoint(ec);
    const int fd = ec ? -1 : socket_.release(ec);
    if (ec || fd < 0) {
      return false;
    }
    const auto abandon = [&] {
      if (handle_ && context_.table != nullptr) {
        closedForRoom_ = context_.table->Remove(*handle_);
        handle_.reset();
      }
      ::close(fd);
    };
    Socket moved(to);
    try {
      moved.assign(local.protocol(), fd, ec);
    } catch (...) {
      abandon();
      throw;
    }
    if (ec) {
      abandon();
      return false;
    }
    socket_ = std::move(moved);
    timer_ = Timer(to.get_executor());
    scheduled_ = Clock::time_point::max();
    thread_ = thread;
    return true;
  }

  // takeTurn gives the request whole a turn of its answer pool, if it has one, then a turn on
  // a handler stack of its thread.
  void takeTurn() {
    if (x_->pool != nullptr && !x_->poolHeld) {
      if (!x_->pool->TryTake(1)) {
        waitTurn(*x_->pool, 1, &Connection::poolTurnGranted);
        return;
      }
      x_->poolHeld = true;
    }
    if (const std::optional<StackPool::Stack> own = context_.stacks.LendOwn(thread_)) {
      runHandler(*own);
    } else if (context_.stacks.Reserve().TryTake(1)) {
      runOnReserve();
    } else {
      // The reserve is what a waiting request is granted; the thread's own stacks come back
      // to requests that arrive after.
      waitTurn(context_.stacks.Reserve(), 1, &Connection::runOnReserve);
    }
  }

  void poolTurnGranted() {
    x_->poolHeld = true;
    takeTurn();
  }

  void givePoolTurn() {
    if (x_->poolHeld) {
      x_->poolHeld = false;
      x_->pool->Give(1);
    }
  }

  // --- turns ---------------------------------------------------------------------------------

  // waitTurn waits up to TurnWait for units of budget, holding no stack; then granted runs on
  // this connection's thread, or the request is answered 503 "server busy".
  void waitTurn(Budget& budget, std::size_t units, void (Connection::*granted)()) {
    if (context_.turnWaits != nullptr) {
      context_.turnWaits->fetch_add(1, std::memory_order_relaxed);
    }
    x_->waitingFor = &budget;
    expect(Stage::Turn, Clock::now());
    x_->ticket = budget.Wait(units, [self = self(), granted] {
      net::post(self->socket_.get_executor(), [self, granted] {
        self->x_->waitingFor = nullptr;
        (self.get()->*granted)();
      });
    });
  }

  void turnExpired() {
    if (x_->waitingFor == nullptr || !x_->waitingFor->Cancel(x_->ticket)) {
      return;  // granted meanwhile: the turn is on its way
    }
    const bool bodyUnread = x_->waitingFor == &context_.bodies;
    x_->waitingFor = nullptr;
    answerBusy(bodyUnread);
  }

  // answerBusy answers 503 "server busy". A request whose body was never read cannot be
  // followed by another on this connection, which then closes.
  void answerBusy(bool bodyUnread) {
    ConnWriter::RequestInfo info = x_->info;
    if (bodyUnread) {
      const auto& header = x_->parser->get();
      info = {.head = header.method() == bhttp::verb::head,
              .http10 = header.version() == 10,
              .keepAlive = false,
              .remoteAddr = remoteAddr_};
      tell(context_.refused, context_.refused ? refusedRequest(*x_->parser) : Refused{}, 503);
    } else {
      tell(context_.refused, refusedRequest(*x_->request), 503);
    }
    info.progress = nullptr;
    expect(Stage::Response, Clock::now());
    x_->out.clear();
    ConnWriter w(x_->out, info);
    w.Headers().Set("Retry-After", "1");
    PlainError(w, 503, "server busy");
    (void)w.Finish();
    sendOut(bodyUnread ? After::Linger : w.KeepAlive() ? After::Next : After::Close);
  }

  // --- running the handler -----------------------------------------------------------------

  void runOnReserve() {
    const std::optional<StackPool::Stack> stack = context_.stacks.LendReserve();
    if (!stack) {
      answerBusy(false);  // no stack could be mapped: as busy as with none free
      return;
    }
    runHandler(*stack);
  }

  void runHandler(StackPool::Stack stack) {
    const Clock::time_point now = Clock::now();
    if (x_->poolHeld) {
      watchUntil_ = now + SlowAnswerWindow;
      watched_ = 0;
    }
    expect(Stage::Response, now);
    net::spawn(
        socket_.get_executor(), std::allocator_arg, LentStack(context_.stacks, stack),
        [self = self()](const ConnWriter::Yield& yield) { self->serve(yield); },
        [](std::exception_ptr failure) {
          if (failure) {
            std::rethrow_exception(failure);  // caught and logged by the worker
          }
        });
  }

  // serve runs on the borrowed stack: the handler and its answer. What follows is posted, so
  // that it runs once the coroutine has ended and its stack is back in the pool.
  void serve(const ConnWriter::Yield& yield) {
    const char top = 0;
    const auto stackTop = reinterpret_cast<std::uintptr_t>(&top);
    ConnWriter w(socket_, yield, x_->info);
    bool keepAlive = callHandler(context_.handler, *x_->request, w, stackTop, context_.stacks.StackBytes());
    keepAlive = keepAlive && w.Finish() && w.KeepAlive();
    watchUntil_ = Clock::time_point::max();
    givePoolTurn();
    net::post(socket_.get_executor(), [self = self(), keepAlive] {
      if (keepAlive) {
        self->next();
      }
    });
  }

  // finishRequest lets go of what the request held but the bytes buffered after it.
  void finishRequest() {
    x_->request.reset();
    x_->parser.reset();
    x_->out = std::string();
    giveBodyRoom();
    givePoolTurn();
  }

  void giveBodyRoom() {
    if (x_->bodyUnits > 0) {
      context_.bodies.Give(x_->bodyUnits);
      x_->bodyUnits = 0;
    }
  }

  // --- answers the connection makes itself ---------------------------------------------------

  // refuse answers a request that is not served, then closes the connection: 413 in the error
  // form, other statuses as their status line in plain text. The refusal is told to refused.
  void refuse(int status, const Refused& request) {
    tell(context_.refused, request, status);
    expect(Stage::Response, Clock::now());
    x_->out.clear();
    ConnWriter w(x_->out, {.head = false, .http10 = false, .keepAlive = false, .remoteAddr = remoteAddr_});
    if (status == 413) {
      PlainError(w, 413, "request body too large");
    } else {
      w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(status);
      (void)w.Write(std::to_string(status) + " " + std::string(StatusText(status)));
    }
    (void)w.Finish();
    sendOut(After::Linger);
  }

  // refuseUnread answers a request that could not be read, when there is a client left to answer.
  void refuseUnread(const beast::error_code& ec) {
    const auto& httpErrors = bhttp::make_error_code(bhttp::error::bad_method).category();
    if (ec.category() != httpErrors || ec == bhttp::error::end_of_stream ||
        ec == bhttp::error::partial_message) {
      return;  // the client went away, or a time limit closed the connection
    }
    const int status = ec == bhttp::error::body_limit ? 413 : ec == bhttp::error::header_limit ? 431 : 400;
    refuse(status, context_.refused ? refusedRequest(*x_->parser) : Refused{});
  }

  // After is what follows an answer the connection made itself: a lingering close (the client
  // may still be sending), a plain close, or the next request.
  enum class After { Linger, Close, Next };

  // sendOut writes x_->out, then does what after says.
  void sendOut(After after) {
    net::async_write(socket_, net::buffer(x_->out),
                     [self = self(), after](const beast::error_code& ec, std::size_t n) {
                       self->moved(n);
                       if (ec || after == After::Close) {
                         return;
                       }
                       if (after == After::Linger) {
                         self->lingeringClose();
                         return;
                       }
                       self->next();
                     });
  }

  void lingeringClose() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      return;
    }
    expect(Stage::Body, Clock::now());
    x_->sink = std::make_unique<std::array<char, 16384>>();
    drain();
  }

  void drain() {
    socket_.async_read_some(net::buffer(*x_->sink),
                            [self = self()](const beast::error_code& ec, std::size_t n) {
                              self->x_->lingered += n;
                              if (!ec && self->x_->lingered < lingerBytes) {
                                self->drain();
                              }
                            });
  }

  // --- progress and time limits --------------------------------------------------------------

  void enter(Phase phase, Clock::time_point now) {
    if (handle_ && context_.table != nullptr) {
      context_.table->Set(*handle_, phase, now);
    }
  }

  // enter starts a phase and its stage together, on one reading of the clock.
  void enter(Phase phase, Stage stage) {
    const Clock::time_point now = Clock::now();
    enter(phase, now);
    expect(stage, now);
  }

  // moved counts bytes read from the client or taken by the kernel for it; the table hears
  // of every StallBytes.
  void moved(std::size_t n) {
    watched_ += n;
    unreported_ += n;
    if (unreported_ >= StallBytes) {
      unreported_ %= StallBytes;
      if (handle_ && context_.table != nullptr) {
        context_.table->Moved(*handle_, Clock::now());
      }
    }
  }

  void Accepted(std::size_t bytes) override { moved(bytes); }
  // A completed write restarts the send limit.
  void Completed() override { deadline_ = Clock::now() + limit(stage_); }

  // expect starts a stage: it must end within its limit of start. Moving the deadline later
  // costs no timer operation; the timer finds the new deadline when it fires and waits again.
  //
  // Beast's own stream timeouts would close the socket when they expire; here the connection
  // table may shut a descriptor down from another thread, so only the connection closes it,
  // once, after leaving the table: the one timer below shuts down instead.
  void expect(Stage stage, Clock::time_point start) {
    stage_ = stage;
    deadline_ = start + limit(stage);
    arm();
  }

  void arm() {
    const Clock::time_point at = std::min(deadline_, watchUntil_);
    if (scheduled_ <= at) {
      return;  // the pending wait ends first and waits again for the rest
    }
    scheduled_ = at;
    timer_.expires_at(at);
    try {
      timer_.async_wait(exact([weak = weak_from_this()](const beast::error_code& ec) {
        if (const std::shared_ptr<Connection> self = weak.lock();
            self && ec != net::error::operation_aborted) {
          self->onTimer();
        }
      }));
    } catch (...) {
      // No memory for the wait: without it the connection would have no time limit, so it ends.
      scheduled_ = Clock::time_point::max();
      cutOff();
      throw;
    }
  }

  void onTimer() {
    scheduled_ = Clock::time_point::max();
    const Clock::time_point now = Clock::now();
    if (now >= watchUntil_) {
      if (watched_ < SlowAnswerBytes) {
        log::Debug("Dropping slow answer",
                   {{"remoteAddr", remoteAddr_},
                    {"moved", watched_},
                    {"window", std::chrono::duration_cast<timeutil::Duration>(SlowAnswerWindow)}});
        cutOff();
        return;
      }
      watchUntil_ = now + SlowAnswerWindow;
      watched_ = 0;
    }
    if (now < deadline_) {
      arm();
      return;
    }
    if (stage_ == Stage::Turn) {
      turnExpired();
      return;
    }
    log::Debug("Closing connection after time limit",
               {{"remoteAddr", remoteAddr_},
                {"waitingFor", name(stage_)},
                {"limit", std::chrono::duration_cast<timeutil::Duration>(limit(stage_))}});
    cutOff();
  }

  // cutOff ends the connection at a time limit: its socket is shut down, so every operation
  // pending on it ends.
  void cutOff() {
    boost::system::error_code ignored;
    if (stage_ == Stage::Response) {
      // What the client never read is dropped at once rather than kept for it in the kernel.
      socket_.set_option(net::socket_base::linger(true, 0), ignored);
    }
    socket_.cancel(ignored);
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
  }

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
      case Stage::Turn:
        return TurnWait;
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
      case Stage::Turn:
        return "a turn";
    }
    return "";
  }

  Socket socket_;
  Timer timer_;
  const std::string remoteAddr_;
  const ConnectionContext& context_;
  unsigned thread_;          // the worker thread it runs on
  const unsigned home_;      // its request thread
  bool onLongLane_ = false;  // on a long-answer thread (Server::Options::longAnswer)
  std::optional<ConnTable::Handle> handle_;

  Stage stage_ = Stage::Headers;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point scheduled_ = Clock::time_point::max();
  std::size_t unreported_ = 0;  // bytes moved since the table last heard
  bool closedForRoom_ = false;  // the table had closed it to make room; told as it ends
  // An answer of a pool must move SlowAnswerBytes by watchUntil_ (max when none is watched).
  Clock::time_point watchUntil_ = Clock::time_point::max();
  std::size_t watched_ = 0;  // bytes moved since the watch window began

  // Exchange is what a request in progress holds; a connection waiting for its next request
  // with nothing buffered holds none of it.
  struct Exchange {
    beast::flat_buffer buffer;
    std::unique_ptr<Parser> parser;
    std::unique_ptr<Request> request;
    ConnWriter::RequestInfo info;
    Clock::time_point bodyStart;
    std::size_t wantedUnits = 0;  // what the body asks of the bodies budget
    std::size_t bodyUnits = 0;    // what it has taken
    Budget* waitingFor = nullptr;
    Budget::Ticket ticket = 0;
    Budget* pool = nullptr;                         // the request's answer pool, if any
    bool poolHeld = false;                          // it holds a turn of pool
    std::string out;                                // an answer the connection makes itself
    std::unique_ptr<std::array<char, 16384>> sink;  // what a lingering close drains into
    std::size_t lingered = 0;
  };
  std::unique_ptr<Exchange> x_;
};

}  // namespace

void ServeConnection(Socket socket, std::string remoteAddr, const ConnectionContext& context, unsigned thread,
                     std::optional<ConnTable::Handle> handle) {
  std::shared_ptr<Connection> connection;
  try {
    connection =
        std::make_shared<Connection>(std::move(socket), std::move(remoteAddr), context, thread, handle);
  } catch (...) {
    bool closedForRoom = false;
    if (handle && context.table != nullptr) {
      closedForRoom = context.table->Remove(*handle);  // the socket closes after, on return
    }
    if (context.ended) {
      context.ended(closedForRoom);
    }
    throw;
  }
  connection->Start();
}

}  // namespace vantrel::http
