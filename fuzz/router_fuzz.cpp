// Router matching on raw request targets: the server's route table, with escapes, "%2F",
// lower-case hex and "..", under any method.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz.hpp"
#include "platform/http/recorder.hpp"
#include "platform/http/request.hpp"
#include "platform/http/router.hpp"

using namespace vantrel;
using fuzz::Require;

namespace {

struct Route {
  const char* method;
  const char* pattern;
};

// The server's route table (cmd/server), the last four behind the session check.
constexpr Route routes[] = {
    {"POST", "/api/report"},
    {"GET", "/api/agents"},
    {"GET", "/api/agents/{id}"},
    {"GET", "/login"},
    {"POST", "/login"},
    {"GET", "/"},
    {"GET", "/agents/{id}"},
    {"POST", "/agents/{id}/hostname"},
    {"POST", "/logout"},
    {"POST", "/api/agents/remove-stale"},
    {"POST", "/api/agents/{id}/delete"},
};

struct Hit {
  const Route* route = nullptr;
  std::string id;
};
Hit hit;

http::Router& router() {
  static http::Router* r = [] {
    auto* router = new http::Router;
    auto group = router->Group({[](http::Handler next) { return next; }});
    for (const Route& route : routes) {
      http::Handler h = [&route](http::Request& req, http::ResponseWriter& w) {
        hit = {&route, std::string(req.PathValue("id"))};
        w.WriteHeader(204);
      };
      if (std::string_view(route.pattern).starts_with("/api/report") ||
          std::string_view(route.pattern).starts_with("/login") ||
          std::string_view(route.pattern) == "/api/agents" ||
          std::string_view(route.pattern) == "/api/agents/{id}") {
        router->Handle(route.method, route.pattern, h);
      } else {
        group.Handle(route.method, route.pattern, h);
      }
    }
    return router;
  }();
  return *r;
}

std::string expand(std::string_view pattern, std::string_view id) {
  std::string out(pattern);
  if (const std::size_t at = out.find("{id}"); at != std::string::npos) {
    out.replace(at, 4, id);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [method, target] = fuzz::Split(fuzz::Bytes(data, size), " ");
  if (target.empty() || target.front() != '/') {
    return -1;  // the server reads only origin-form targets into a request
  }
  auto r = http::NewRequest(std::string(method), std::string(target));
  http::Recorder w;
  hit = {};
  router().Serve(r, w);
  if (hit.route != nullptr) {
    Require(w.Code() == 204, "handler answer passes through");
    Require(hit.route->method == r.Method(), "route runs only for its own method");
    const std::string expanded = expand(hit.route->pattern, hit.id);
    Require(expanded == (r.RawPathMatched() ? r.RawPath() : r.Path()),
            "route pattern matches the whole path the router says it matched");
    if (std::string_view(hit.route->pattern).find("{id}") != std::string_view::npos) {
      Require(!hit.id.empty() && hit.id.find('/') == std::string::npos, "parameter is one segment");
    }
    return 0;
  }
  Require(w.Code() == 404 || w.Code() == 405, "no handler: 404 or 405");
  static constexpr std::string_view standard[] = {"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS",
                                                  "PATCH",   "POST",   "PUT", "TRACE"};
  if (std::ranges::find(standard, r.Method()) == std::end(standard)) {
    Require(w.Code() == 405 && !w.Headers().Get("Allow").has_value(), "unknown method: 405, no Allow");
  }
  if (w.Code() == 404) {
    Require(w.Body() == "404 page not found\n", "404 body");
  } else {
    Require(w.Body().empty(), "405 has no body");
  }
  return 0;
}
