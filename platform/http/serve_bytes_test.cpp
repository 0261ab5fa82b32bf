#include "platform/http/serve_bytes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http/recorder.hpp"

namespace vantrel::http {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

Handler echoPath() {
  return [](Request& r, ResponseWriter& w) {
    if (r.Path() == "/throw") {
      throw std::runtime_error("boom");
    }
    (void)w.Write(std::string(r.Path()) + " " + std::string(r.RemoteAddr()));
  };
}

TEST(ServeBytesTest, AnswersPipelinedRequestsInOrderThenCloses) {
  const std::string out = ServeBytes("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n",
                                     echoPath(), "10.0.0.1:9");
  EXPECT_THAT(out, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(out, HasSubstr("/a 10.0.0.1:9"));
  EXPECT_THAT(out, EndsWith("/b 10.0.0.1:9"));
  EXPECT_LT(out.find("/a 10"), out.find("/b 10"));
}

TEST(ServeBytesTest, RefusalsAndHandlerFaultsEndOnlyTheConnection) {
  struct Case {
    std::string input;
    std::string start;
  };
  const Case cases[] = {
      {"garbage\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n", "HTTP/1.1 413 "},
      // Transfer-Encoding in HTTP/1.0 is faulty framing even when kept alive: what follows the
      // chunked body it names is not run as a request.
      {"POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n0\r\n\r\n"
       "GET /b HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /throw HTTP/1.1\r\nHost: x\r\n\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    const std::string out = ServeBytes(c.input, echoPath());
    if (c.start.empty()) {
      EXPECT_EQ(out, "") << c.input;
    } else {
      EXPECT_THAT(out, StartsWith(c.start)) << c.input;
      EXPECT_EQ(out.find("HTTP/1.", 1), std::string::npos) << "answered past a refusal: " << out;
    }
  }
}

// The content type a handler test sees on a Recorder is the one the server sends, however the
// body is cut into writes.
// A request that finds no turn waits for one without holding up the connection's reading, then
// is told the server is busy: on a kept connection when its request was read whole, closing it
// when its body was left unread.
TEST(ServeBytesTest, RequestsThatFindNoTurnAreToldTheServerIsBusy) {
  int handled = 0;
  const Handler counting = [&handled](Request&, ResponseWriter& w) {
    ++handled;
    (void)w.Write("ok");
  };
  const std::string busyAnswer = "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\n";
  const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST /r HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";

  // No handler stack: each request waits its second and gets the answer; the connection stays.
  std::string out = ServeBytes(get + get, counting, Busy{.stacks = true});
  EXPECT_EQ(handled, 0);
  ASSERT_THAT(out, StartsWith(busyAnswer));
  EXPECT_THAT(out, EndsWith("\r\n\r\nserver busy\n"));
  EXPECT_NE(out.find(busyAnswer, 1), std::string::npos) << out;
  EXPECT_THAT(out, Not(HasSubstr("Connection: close")));

  // No room for bodies: a body waits, is answered busy and its connection closes unread...
  out = ServeBytes(post + get, counting, Busy{.bodies = true});
  EXPECT_EQ(handled, 0);
  ASSERT_THAT(out, StartsWith(busyAnswer));
  EXPECT_THAT(out, HasSubstr("Connection: close\r\n"));
  EXPECT_EQ(out.find("HTTP/1.1", 1), std::string::npos) << out;

  // ...while requests without a body do not wait for room.
  out = ServeBytes(get + "POST /r HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", counting,
                   Busy{.bodies = true});
  EXPECT_EQ(handled, 2);
  EXPECT_THAT(out, Not(HasSubstr("503")));
}

TEST(RecorderTest, SeesTheContentTypeTheServerSends) {
  const std::string page(5000, 'p');
  const struct {
    std::string name;
    std::vector<std::string> writes;  // "FLUSH" flushes
    std::string setAfterFirst;        // a Content-Type the handler sets after its first write
    std::string want;
  } cases[] = {
      {"document after blank", {"\n ", "<!doctype html><p>"}, "", "text/html; charset=utf-8"},
      {"document cut in two", {"<!doc", "type html>"}, "", "text/html; charset=utf-8"},
      {"text then a NUL", {"plain ", std::string("\0", 1)}, "", "application/octet-stream"},
      {"flushed before the bad byte", {"plain", "FLUSH", "\xff"}, "", "text/plain; charset=utf-8"},
      {"bad byte after 4 KiB", {page, "\xff"}, "", "text/plain; charset=utf-8"},
      {"handler's own type", {"<html>", "x"}, "image/png", "image/png"},
      {"no body", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Handler h = [&](Request&, ResponseWriter& w) {
      for (std::size_t i = 0; i < c.writes.size(); ++i) {
        if (c.writes[i] == "FLUSH") {
          (void)w.Flush();
        } else {
          (void)w.Write(c.writes[i]);
        }
        if (i == 0 && !c.setAfterFirst.empty()) {
          w.Headers().Set("Content-Type", c.setAfterFirst);
        }
      }
    };
    const std::string out = ServeBytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n", h);
    const std::size_t at = out.find("\r\nContent-Type: ");
    const std::string sent =
        at == std::string::npos ? "" : out.substr(at + 16, out.find("\r\n", at + 2) - at - 16);
    EXPECT_EQ(sent, c.want);

    Request r = NewRequest("GET", "/");
    Recorder w;
    h(r, w);
    EXPECT_EQ(w.Headers().Get("Content-Type").value_or(""), c.want);
  }
}

}  // namespace
}  // namespace vantrel::http
