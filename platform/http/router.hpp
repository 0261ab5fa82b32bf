#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace vantrel::http {

using Handler = std::function<void(Request&, ResponseWriter&)>;
using Middleware = std::function<Handler(Handler)>;

class RouteGroup;

// Router maps a method and a path to a handler.
//  1. Only the path is matched, exactly and case-sensitively; "/a/" differs from "/a".
//  2. "{name}" matches one whole segment of at least one character, never a "/".
//  3. A literal segment is tried before a parameter; when the literal route has no handler for
//     the method, the parameter route is tried next.
//  4. The decoded path is matched, unless re-encoding it does not give back the path as
//     received (an escaped "/", lower-case hex escapes, ...): then the raw path is matched and
//     parameters hold still-escaped text. Re-encoding keeps unreserved bytes and "$&+,/:;=@"
//     and writes every other byte as %XX in upper-case hex. The request is told which path
//     was matched (Request::RawPathMatched).
//  5. No route has the path: 404, plain text "404 page not found".
//  6. Routes have the path but not the method: 405, empty body, one Allow header per method.
//     GET routes do not answer HEAD.
//  7. A method outside CONNECT DELETE GET HEAD OPTIONS PATCH POST PUT TRACE (case-sensitive),
//     on any path, routed or not: 405, empty body, no Allow header. Routes are registered
//     under these nine methods only.
//  8. These 404 and 405 answers pass through no middleware.
// Routes are registered before serving starts; after that the router is only read, so it may
// be used from many threads at once.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void Handle(std::string_view method, std::string_view pattern, Handler handler);
  void Get(std::string_view pattern, Handler handler) { Handle("GET", pattern, std::move(handler)); }
  void Post(std::string_view pattern, Handler handler) { Handle("POST", pattern, std::move(handler)); }

  // Group returns a registrar whose routes are wrapped in the given middleware (first listed
  // runs first); only the group's routes are wrapped.
  RouteGroup Group(std::vector<Middleware> middleware);

  void Serve(Request& r, ResponseWriter& w) const;
  // Has tells whether some route answers path (as matched: decoded, unescaped) under any method.
  bool Has(std::string_view path) const;
  // AsHandler is the router as a Handler (the router must outlive it).
  Handler AsHandler() const;

 private:
  struct Tree;
  std::unique_ptr<Tree> tree_;
};

class RouteGroup {
 public:
  void Handle(std::string_view method, std::string_view pattern, Handler handler);
  void Get(std::string_view pattern, Handler handler) { Handle("GET", pattern, std::move(handler)); }
  void Post(std::string_view pattern, Handler handler) { Handle("POST", pattern, std::move(handler)); }

 private:
  friend class Router;
  RouteGroup(Router& router, std::vector<Middleware> middleware)
      : router_(router), middleware_(std::move(middleware)) {}
  Router& router_;
  std::vector<Middleware> middleware_;
};

}  // namespace vantrel::http
