#include "platform/http/detail/conn_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/serve_bytes.hpp"

namespace vantrel::http {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Bodies are written the way pages are: in 4096-byte pieces, then a Flush (/page), or in
// smaller pieces without one (/plain).
Handler writer() {
  return [](Request& r, ResponseWriter& w) {
    const std::size_t n = std::stoul(std::string(r.Query().Get("n")));
    std::string body = "<!doctype html>";
    body.resize(n, 'x');
    const bool page = r.Path() == "/page";
    const std::size_t step = page ? 4096 : 1000;
    for (std::size_t at = 0; at < n; at += step) {
      (void)w.Write(std::string_view(body).substr(at, step));
    }
    if (page) {
      (void)w.Flush();
    }
  };
}

std::string get(std::string_view target, std::string_view version = "HTTP/1.1",
                std::string_view method = "GET") {
  return std::string(method) + " " + std::string(target) + " " + std::string(version) + "\r\nHost: x\r\n\r\n";
}

TEST(ConnWriterTest, SendsEachAnswerInAsFewWritesAsItsPiecesNeed) {
  const struct {
    std::string name, input;
    std::size_t writes;
    std::string framing;  // a header line the first write carries
    std::string end;      // how the last write ends
  } cases[] = {
      {"small page", get("/page?n=2000"), 1, "Transfer-Encoding: chunked", "x\r\n0\r\n\r\n"},
      {"page that fills the buffer exactly", get("/page?n=4096"), 1, "Transfer-Encoding: chunked",
       "x\r\n0\r\n\r\n"},
      // The header with the first full piece, two more full pieces, the rest with the final chunk.
      {"large page", get("/page?n=200000"), 4, "Transfer-Encoding: chunked", "x\r\n0\r\n\r\n"},
      {"small answer", get("/plain?n=2000"), 1, "Content-Length: 2000", "x"},
      // Past the first buffer the answer is chunked, yet under a whole piece it is one write.
      {"large answer", get("/plain?n=10000"), 1, "Transfer-Encoding: chunked", "x\r\n0\r\n\r\n"},
      {"HEAD of a large page", get("/page?n=200000", "HTTP/1.1", "HEAD"), 1, "Content-Type: text/html",
       "\r\n\r\n"},
      {"HTTP/1.0 client", get("/plain?n=10000", "HTTP/1.0"), 1, "Connection: close", "x"},
      {"two kept-alive pages", get("/page?n=100") + get("/page?n=100"), 2, "Transfer-Encoding: chunked",
       "x\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> writes = ServeWrites(c.input, writer());
    ASSERT_EQ(writes.size(), c.writes);
    EXPECT_THAT(writes.front(), StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(writes.front(), HasSubstr("\r\n" + c.framing));
    EXPECT_THAT(writes.back(), EndsWith(c.end));
    for (std::size_t i = 1; i + 1 < writes.size(); ++i) {
      EXPECT_EQ(writes[i].size(), std::string("10000\r\n").size() + ConnWriter::StreamBytes + 2);
    }
  }
}

TEST(ConnWriterTest, BodyBeyondADeclaredLengthIsRefusedAndTheConnectionGoesOn) {
  std::vector<bool> accepted;
  const Handler h = [&](Request& r, ResponseWriter& w) {
    if (r.Path() == "/next") {
      (void)w.Write("next");
      return;
    }
    w.Headers().Set("Content-Length", "10");
    const std::string big(r.Path() == "/late" ? 5000 : 8, 'y');
    accepted.push_back(bool(w.Write(big)));
    accepted.push_back(bool(w.Write(big)));
  };
  for (const std::string path : {"/late", "/early"}) {
    SCOPED_TRACE(path);
    accepted.clear();
    const std::vector<std::string> writes = ServeWrites(get(path) + get("/next"), h);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_THAT(writes[0], HasSubstr("\r\nContent-Length: 10\r\n"));
    EXPECT_THAT(writes[0], EndsWith("\r\n\r\nyyyyyyyyyy"));
    EXPECT_THAT(writes[1], EndsWith("\r\n\r\nnext"));
    // A write fails once the excess is known: when the buffer first fills; a body that never
    // fills it is cut when the answer ends.
    const bool early = path == "/early";
    EXPECT_EQ(accepted, (std::vector<bool>{early, early}));
  }
}

}  // namespace
}  // namespace vantrel::http
