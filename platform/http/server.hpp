#pragma once

#include <memory>
#include <string>

#include "platform/error.hpp"
#include "platform/http/router.hpp"

namespace vantrel::http {

// Server serves HTTP/1.1 on one listen address: one stackful coroutine per connection on an
// io_context run by one thread per core, keep-alive, requests of one connection one after
// another. Request bodies above MaxBodyBytes are answered 413 and the connection is closed.
// A handler that throws loses only its own connection: it is closed and serving goes on.
// No read, write or idle time limit is set.
class Server {
 public:
  static constexpr std::size_t MaxBodyBytes = 1 << 20;

  struct Options {
    unsigned threads = 0;  // 0: one per core
  };

  // New builds a server for addr ("host:port"; "[v6]:port"; ":port" for every interface).
  static std::unique_ptr<Server> New(std::string addr, Handler handler, Options options);
  static std::unique_ptr<Server> New(std::string addr, Handler handler) {
    return New(std::move(addr), std::move(handler), Options{});
  }
  virtual ~Server() = default;

  // ListenAndServe resolves and listens on the address, then serves on the calling thread and
  // its workers until Close. It returns an error of kind ServerClosed after Close, or the
  // reason listening or serving failed ("listen tcp 1.2.3.4:x: unknown port").
  virtual Status ListenAndServe() = 0;
  // Close closes the listener and every open connection at once, cutting off requests in
  // progress. Safe to call from any thread, also before ListenAndServe.
  virtual void Close() = 0;
  // Port is the bound port once listening (useful with port 0), else 0.
  virtual unsigned short Port() const = 0;
};

}  // namespace vantrel::http
