#include "platform/http/serve_bytes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace vantrel::http {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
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
  const std::string out = ServeBytes(
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n", echoPath(), "10.0.0.1:9");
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
      {"GET /throw HTTP/1.1\r\nHost: x\r\n\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    const std::string out = ServeBytes(c.input, echoPath());
    if (c.start.empty()) {
      EXPECT_EQ(out, "") << c.input;
    } else {
      EXPECT_THAT(out, StartsWith(c.start)) << c.input;
    }
  }
}

}  // namespace
}  // namespace vantrel::http
