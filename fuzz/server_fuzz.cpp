// The whole server stack fed raw bytes as one connection: Beast's parser, the router, the
// session check, the handlers and the pages, with a signed-in session whose cookie is
// "session_token=00000000000000000000000000000000".
#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <string>

#include "fuzz/fuzz.hpp"
#include "internal/api/api.hpp"
#include "internal/auth/auth.hpp"
#include "internal/store/store.hpp"
#include "internal/ui/handler.hpp"
#include "platform/http/router.hpp"
#include "platform/http/serve_bytes.hpp"

using namespace vantrel;
using fuzz::Require;

namespace {

// Each input gets a fresh registry, session manager, handlers and router, so a finding depends on
// its own bytes alone. The stored agents carry the marker in a host name and in an ID, and a
// session is opened before any byte is served. ServeBytes then runs the input through the router
// and returns everything the server wrote, which Answers cuts into single answers from front to
// back, checking status, header, framing and HTML escaping on the way.
constexpr std::string_view marker = "<evil";

// Answers bounds what a response stream may hold and checks each answer in it.
class Answers {
 public:
  explicit Answers(std::string_view out) : all_(out), rest_(out) {}

  // Each round takes at least a header off rest_, so the loop ends; stray bytes after an answer
  // fail the next round's status line check.
  void CheckAll() {
    while (!rest_.empty()) {
      checkOne();
    }
  }

 private:
  void checkOne() {
    // Nine bytes of "HTTP/1.1 " and three digits end at offset 12, so 13 bytes keep the parse
    // below inside the view.
    require(rest_.starts_with("HTTP/1.1 ") && rest_.size() >= 13, "answer starts with a status line");
    int status = 0;
    // The parse result needs no check of its own: without digits status stays 0, and "20x" gives
    // 20, neither of which is in known.
    std::from_chars(rest_.data() + 9, rest_.data() + 12, status);
    static constexpr int known[] = {100, 200, 303, 400, 403, 404, 405, 413, 431, 501};
    require(std::ranges::find(known, status) != std::end(known), "status is one the server gives");
    const std::size_t end = rest_.find("\r\n\r\n");
    require(end != std::string_view::npos, "header ends");
    // head keeps the CRLF of its last line, so a search for "\r\nName: value\r\n" also finds the
    // last header.
    const std::string_view head = rest_.substr(0, end + 2);
    rest_.remove_prefix(end + 4);
    require(head.find('\0') == std::string_view::npos, "no NUL in the header");
    for (std::size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1)) {
      require(at > 0 && head[at - 1] == '\r', "header lines end in CRLF");
    }
    // An interim answer has no body; the final answer follows as the next one in the stream.
    if (status == 100) {
      return;
    }
    std::string body;
    if (head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string_view::npos) {
      // "5\r\nhello\r\n0\r\n\r\n" gives n = 5 and "hello", then n = 0, whose empty data and CRLF
      // are the blank line that ends the body. The size 0 is therefore tested only after that CRLF
      // is consumed.
      for (;;) {
        std::size_t n = 0;
        const auto [p, ec] = std::from_chars(rest_.data(), rest_.data() + rest_.size(), n, 16);
        require(ec == std::errc() && std::string_view(p, 2) == "\r\n", "chunk size line");
        rest_.remove_prefix(static_cast<std::size_t>(p - rest_.data()) + 2);
        require(rest_.size() >= n + 2 && rest_.substr(n, 2) == "\r\n", "chunk data");
        body.append(rest_.substr(0, n));
        rest_.remove_prefix(n + 2);
        if (n == 0) {
          break;
        }
      }
    } else if (const std::size_t cl = head.find("\r\nContent-Length: "); cl != std::string_view::npos) {
      std::size_t n = 0;
      // 18 is the length of "\r\nContent-Length: "; the digits stop at the line's CR.
      std::from_chars(head.data() + cl + 18, head.data() + head.size(), n);
      // An answer to HEAD carries the length of the body that it leaves out.
      const bool whole = rest_.size() >= n && (rest_.size() == n || rest_.substr(n).starts_with("HTTP/1.1 "));
      require(whole || rest_.empty() || rest_.starts_with("HTTP/1.1 "), "body matches its length");
      // For an answer to HEAD body stays empty and rest_ is left at the next answer.
      if (whole) {
        body = rest_.substr(0, n);
        rest_.remove_prefix(n);
      }
    } else {
      // Without a length or chunks, only the close marks the body's end, so everything left
      // belongs to it.
      require(rest_.empty() || head.find("\r\nConnection: close\r\n") != std::string_view::npos,
              "an unframed body ends the connection");
      body = rest_;
      rest_ = {};
    }
    // Only HTML is held to this: in other content types the marker is plain data.
    if (head.find("Content-Type: text/html") != std::string_view::npos) {
      require(body.find(marker) == std::string::npos, "page values are escaped");
    }
  }

  // require prints the whole answer stream with a broken property, for the finding's report.
  void require(bool ok, const char* what) const {
    if (!ok) {
      std::fprintf(stderr, "answers:\n%.*s\n", static_cast<int>(all_.size()), all_.data());
    }
    Require(ok, what);
  }

  // Both are views, so the string given to the constructor must outlive the object. all_ stays
  // whole for the report while rest_ shrinks from the front.
  std::string_view all_;
  std::string_view rest_;
};

// A fixed source gives the same session token in every run, so an input can carry a valid cookie.
Status zeros(std::span<std::byte> out) {
  std::ranges::fill(out, std::byte{0});
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto registry = store::Store::New();
  stats::Stats s;
  // Besides the marker, the name holds the other characters that matter in HTML text and
  // attributes.
  s.Hostname = std::string(marker) + "&\"'>";
  s.RAMTotal = 1 << 30;
  Require(registry->UpdateAgent("web-1", s).has_value(), "the first agent is stored");
  // Here the ID itself is hostile, which also tests places that print an ID, not just a host name.
  Require(registry->UpdateAgent(std::string(marker) + ">", s).has_value(), "the second agent is stored");
  auto sessions = auth::Manager::New("kelpo", "kelpo", {.random = zeros});
  Require(sessions->Login("kelpo", "kelpo").has_value(), "operator signs in");
  auto agentAPI = api::Handler::New(*registry);
  auto pages = ui::Handler::New(*registry, *sessions);

  // The route table of cmd/server.
  http::Router router;
  router.Post("/api/report", [&](http::Request& r, http::ResponseWriter& w) { agentAPI->ReportStats(r, w); });
  router.Get("/api/agents", [&](http::Request& r, http::ResponseWriter& w) { agentAPI->ListAgents(r, w); });
  router.Get("/api/agents/{id}",
             [&](http::Request& r, http::ResponseWriter& w) { agentAPI->GetAgent(r, w); });
  // No session check here, since signing in must work without a session.
  http::RouteGroup signIn = router.Group({auth::NoStore, auth::RefuseCrossOrigin});
  signIn.Get("/login", [&](http::Request& r, http::ResponseWriter& w) { pages->Login(r, w); });
  signIn.Post("/login", [&](http::Request& r, http::ResponseWriter& w) { pages->Login(r, w); });
  // The middleware is bound to a raw pointer, so sessions must outlive router; being declared
  // earlier, it is destroyed later.
  http::RouteGroup operatorOnly = router.Group(
      {auth::NoStore, auth::RefuseCrossOrigin, std::bind_front(&auth::Manager::Middleware, sessions.get())});
  operatorOnly.Get("/", [&](http::Request& r, http::ResponseWriter& w) { pages->Dashboard(r, w); });
  operatorOnly.Get("/agents/{id}",
                   [&](http::Request& r, http::ResponseWriter& w) { pages->AgentDetail(r, w); });
  operatorOnly.Post("/agents/{id}/hostname",
                    [&](http::Request& r, http::ResponseWriter& w) { pages->UpdateAgentHostname(r, w); });
  operatorOnly.Post("/logout", [&](http::Request& r, http::ResponseWriter& w) { pages->Logout(r, w); });
  // This path shares its prefix with the open agent routes; the group, not the path, puts it
  // behind the session check.
  operatorOnly.Post("/api/agents/remove-stale",
                    [&](http::Request& r, http::ResponseWriter& w) { pages->RemoveStaleAgents(r, w); });
  operatorOnly.Post("/api/agents/{id}/delete",
                    [&](http::Request& r, http::ResponseWriter& w) { pages->DeleteAgent(r, w); });

  // The output needs a name because Answers keeps only views into it.
  const std::string out = http::ServeBytes(fuzz::Bytes(data, size), router.AsHandler());
  Answers(out).CheckAll();
  return 0;
}
