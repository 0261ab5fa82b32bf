#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http/router.hpp"

namespace vantrel::http {

// RefusedHook is told of each answer the server makes itself because a request could not be
// taken (400, 413, 431, 501), which no handler sees: the request's method and raw path (no
// query), both empty when not even its request line could be read. It runs on the
// connection's thread and must not block.
using RefusedHook = std::function<void(std::string_view method, std::string_view path, int status)>;

// Server serves HTTP/1.1 on one listen address. Each connection is served by one worker
// thread at a time, each thread with its own io_context: one request thread per core, where
// connections are accepted and most requests are answered, and as many long-answer threads,
// which answer the requests that Options::longAnswer names (pages and lists of the whole
// registry). A connection moves to a long-answer thread for such an answer and back once it
// is sent, so a report never waits behind a page being rendered on its thread; the
// long-answer threads also run at a lower scheduling priority and the request threads ask for
// short time slices, so that where the cores are busy the kernel runs a request thread woken
// for a report ahead of a page or another program. A connection waits
// for its requests without a stack; a request's handler runs on a coroutine stack lent for
// that request (see ServeConnection). A handler's blocking call holds up the other connections
// of its thread, and a long answer gives way to them after each piece it sends. Keep-alive,
// requests of one connection one after another. Request bodies above MaxBodyBytes are
// answered 413, a request line or header block above HeaderBlockBytes 431, unreadable
// requests (a broken percent-escape in the path included) 400, Transfer-Encoding and Host as
// CheckFraming says (400, 501); each of these closes the connection. A handler that throws
// loses only its own connection: it is logged as ERROR "Request handler failed" (remoteAddr,
// path, error), the connection is closed and serving goes on. The time limits of limits.hpp
// apply to every connection.
//
// Connection cap: at the cap, newcomers waiting in the listen backlog make the server close as
// many of the connections idle or stalled longest (ConnTable::CloseQuietest); with none that
// can be chosen they wait in the backlog until a connection ends. One WARN line "Connection limit reached,
// closing idle connections" per episode, which ends once a tenth of the cap is free again. A connection that
// cannot be started (no memory for its record, say) is closed, logged once as WARN "Failed to start
// connection" until one starts again, and accepting goes on after a pause; only a broken
// listener ends serving.
class Server {
 public:
  static constexpr std::size_t MaxBodyBytes = 1 << 20;

  struct Options {
    // Request threads; 0: one per core. One per core wakes the fewest threads per report;
    // pages do not share them (longAnswer).
    unsigned threads = 0;
    // Long-answer threads; 0: one per core. Unused without longAnswer.
    unsigned longAnswerThreads = 0;
    // Names the requests answered on the long-answer threads; empty: every request is answered
    // on the request threads. Called on a request thread for each request read whole; it must
    // be quick and must not throw.
    std::function<bool(const Request&)> longAnswer = {};
    // Answer pools: answerPool names the pool (0 to answerPools - 1) of a request whose answer
    // streams the whole registry, or -1 for none; it is called like longAnswer. A request of a
    // pool waits for a turn of it (AnswerTurnsPerThread per request thread) holding no stack, up
    // to TurnWait, then is answered 503 "server busy"; an answer holding a turn that moves less
    // than SlowAnswerBytes in a SlowAnswerWindow is dropped. A slow or silent client then holds
    // no snapshot of the registry for long, and one kind of client cannot take the turns of
    // another.
    unsigned answerPools = 0;
    std::function<int(const Request&)> answerPool = {};
    RefusedHook refused = {};  // may be empty
    // Counts the requests that waited for a turn (a handler stack, room for a body); may be null.
    std::atomic<std::uint64_t>* turnWaits = nullptr;
  };

  // New builds a server for addr ("host:port"; "[v6]:port"; ":port" for every interface, IPv6
  // and IPv4). The port is a number or a service name.
  static std::unique_ptr<Server> New(std::string addr, Handler handler, Options options);
  static std::unique_ptr<Server> New(std::string addr, Handler handler) {
    return New(std::move(addr), std::move(handler), Options{});
  }
  // The destructor closes the server and waits for handlers that are still running.
  virtual ~Server() = default;

  // ListenAndServe resolves and listens on the address, raises the soft open-file limit to
  // the hard one and sets the connection cap (ConnectionLimitFor), then serves on its worker
  // threads while the calling thread waits, until Close. It returns an error of kind ServerClosed
  // ("http: Server closed") after Close, also when Close came first, or the reason listening
  // or serving failed ("listen tcp 1.2.3.4:x: unknown port"). Call it once.
  virtual Status ListenAndServe() = 0;
  // Close stops the listener and shuts down every open connection at once, cutting off
  // requests in progress: ListenAndServe returns without waiting for handlers still running
  // (their writes fail). Safe to call from any thread, any number of times, also before
  // ListenAndServe.
  virtual void Close() = 0;
  // Port is the bound port once listening (useful with port 0), else 0.
  virtual unsigned short Port() const = 0;
};

}  // namespace vantrel::http
