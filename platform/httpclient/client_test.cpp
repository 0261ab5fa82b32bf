/*
 * Posts through a Connection to a ScriptedServer on the same machine and checks both sides: the
 * status, location or error text that Post returns, and the requests and connection count that the
 * server recorded. Each server gets a function that picks the reply from the connection's index
 * and the request's index on that connection, both counted from 0. Whether a connection was kept
 * is not visible in an answer, so the tests send a further post and then count connections. The
 * tests cover the exact request text, the framings of an answer, replacement of a dropped
 * connection, failures and name resolution.
 */
#include "platform/httpclient/client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/httpclient/scripted_server_test.hpp"

namespace vantrel::httpclient {
namespace {

using namespace std::chrono_literals;

// The body is exactly 16 bytes, the final line feed included. The length must stay right:
// Connection keeps a connection only when nothing follows the answer, and the connection counts
// below rely on that.
const std::string okAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n{\"status\":\"ok\"}\n";

// The path holds an escape and a query so that a test can see them arrive unchanged.
Target to(const ScriptedServer& server, std::string host = "127.0.0.1") {
  return Target{.host = std::move(host), .port = server.port(), .path = "/api/report?id=a%20b"};
}

TEST(HTTPClientTest, SendsOneWholeRequestAndKeepsTheConnection) {
  ScriptedServer server([](int, int, const std::string&) { return Reply{.bytes = okAnswer}; });
  Connection connection;
  for (int i = 0; i < 3; ++i) {
    const Result<Answer> answer =
        connection.Post(to(server), "application/json", "Authorization: Bearer t0k\r\n", "{\"x\":1}");
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->location, "");
  }
  EXPECT_EQ(server.connections(), 1);
  const std::string port = std::to_string(server.port());
  // The third request is compared whole, so anything left over from the two before it on the same
  // connection would show. Content-Length is 7 for the seven bytes of {"x":1}.
  EXPECT_EQ(server.requests().at(2), "POST /api/report?id=a%20b HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                         "\r\nAccept: */*\r\nContent-Type: application/json\r\n"
                                         "Authorization: Bearer t0k\r\nContent-Length: 7\r\n\r\n{\"x\":1}");
}

TEST(HTTPClientTest, AnswersOfEveryFraming) {
  // Sizes are chosen against the default limits of 65536 bytes: a body of 100000, a chunk of hex
  // 20000 (131072) and a header of 70000 all exceed them. A long body costs only the connection,
  // since the status is already known, while a long head fails the post. Chunk sizes are
  // hexadecimal, so "10" announces the 16 bytes that follow it. Conflicting lengths fail, but a
  // length beside chunked still yields the status and gives up the connection.
  const struct {
    const char* name;
    std::string answer;
    int status;  // 0: the post fails
    // Empty when no Location is expected; one case spells the header in lower case, which must
    // match too.
    std::string location;
    bool kept;  // the next request reuses the connection
  } cases[] = {
      {"length", okAnswer, 200, "", true},
      {"interim answers first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + okAnswer, 200, "",
       true},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", 200, "", true},
      {"no reason phrase", "HTTP/1.1 204\r\n\r\n", 204, "", true},
      {"close asked", "HTTP/1.1 500 Oops\r\nConnection: close\r\nContent-Length: 3\r\n\r\nbad", 500, "",
       false},
      {"HTTP/1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 200, "", false},
      {"HTTP/1.0 with keep-alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n",
       200, "", true},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;x=y\r\nok\r\n10\r\n0123456789abcdef\r\n0\r\nTrailer: 1\r\n\r\n",
       200, "", true},
      {"chunked, then close",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n\r\n", 200, "", false},
      {"chunked, malformed", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 200, "", false},
      {"chunked, too long to drain",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n20000\r\n" + std::string(0x20000, 'x') +
           "\r\n0\r\n\r\n",
       200, "", false},
      {"gzip to the end of the stream", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nzzz", 200, "",
       false},
      {"body too long to drain",
       "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'x'), 200, "", false},
      {"redirect", "HTTP/1.1 307 Temporary Redirect\r\nlocation: /moved\r\nContent-Length: 0\r\n\r\n", 307,
       "/moved", true},
      {"redirect without a target", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", 302, "", true},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", 0, "", false},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nok", 0, "", false},
      {"a length folded into two", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n 0\r\n\r\nok", 0, "", false},
      {"a length beside chunked",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 200, "", false},
      {"two redirect targets: the first",
       "HTTP/1.1 302 Found\r\nLocation: /a\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n", 302, "/a", true},
      {"no version number", "HTTP/1.x 200 OK\r\nContent-Length: 0\r\n\r\n", 0, "", false},
      {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n", 0, "", false},
      {"head too long", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'y') + "\r\n\r\n", 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Just the very first request gets the case's answer. The second post gets okAnswer whether it
    // arrives as request 1 on connection 0 or as request 0 on connection 1.
    ScriptedServer server([&](int connection, int request, const std::string&) {
      return Reply{.bytes = connection == 0 && request == 0 ? c.answer : okAnswer};
    });
    Connection connection;
    const Result<Answer> answer = connection.Post(to(server), "application/json", "", "{}");
    if (c.status == 0) {
      // Sending the post again would reach connection 1 and succeed with okAnswer, so this also
      // shows that an unusable answer is not retried.
      EXPECT_FALSE(answer);
    } else {
      ASSERT_TRUE(answer) << answer.error().Message();
      EXPECT_EQ(answer->status, c.status);
      EXPECT_EQ(answer->location, c.location);
    }
    // This post reveals whether the connection was kept, and that a Connection still works after a
    // failed post.
    const Result<Answer> next = connection.Post(to(server), "application/json", "", "{}");
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(server.connections(), c.kept ? 1 : 2);
  }
}

TEST(HTTPClientTest, AConnectionTheServerDroppedIsReplacedOnce) {
  // The server closes after each answer without saying so, or reads the second request and
  // closes without answering: either way the next post goes out again on a new connection.
  for (const bool answerFirst : {true, false}) {
    SCOPED_TRACE(answerFirst ? "closed while idle" : "closed instead of answering");
    ScriptedServer server([&](int, int request, const std::string&) {
      if (answerFirst) return Reply{okAnswer, true, false};
      // The request index restarts with each connection. The second post is request 1 on
      // connection 0, gets no answer, and goes out again as request 0 on connection 1; the third
      // moves to connection 2 likewise.
      return request == 0 ? Reply{.bytes = okAnswer} : Reply{"", true, false};
    });
    Connection connection;
    for (int i = 0; i < 3; ++i) {
      // Gives the server's close time to arrive, so that the next post starts with a connection
      // already closed.
      if (answerFirst) std::this_thread::sleep_for(20ms);
      const Result<Answer> answer = connection.Post(to(server), "text/plain", "", "x");
      ASSERT_TRUE(answer) << answer.error().Message();
      EXPECT_EQ(answer->status, 200);
    }
    EXPECT_EQ(server.connections(), 3);
  }
}

TEST(HTTPClientTest, FailsClearlyWhenNoAnswerComes) {
  const Limits limits{.connect = 500ms, .total = 300ms};
  {
    // The server neither answers nor closes, so the 300 ms total limit has to end the post.
    ScriptedServer server([](int, int, const std::string&) { return Reply{"", false, true}; });
    Connection connection(limits);
    const auto start = std::chrono::steady_clock::now();
    const Result<Answer> answer = connection.Post(to(server), "text/plain", "", "x");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().Message(), "no answer within the time limit");
    // Generous for a slow machine, yet far below the default 30 s, so ignoring the given limits
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  {
    // The same close as in the test above, but on a connection's first request: no earlier answer
    // suggests a stale connection, so it is reported as a failure.
    ScriptedServer server([](int, int, const std::string&) { return Reply{"", true, false}; });
    Connection connection(limits);
    const Result<Answer> answer = connection.Post(to(server), "text/plain", "", "x");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().Message(), "the server closed the connection without answering");
  }
  std::uint16_t closedPort;
  {
    // The server is gone at the end of this block and only its port number is used afterwards, so
    // the connection is refused.
    ScriptedServer gone([](int, int, const std::string&) { return Reply{}; });
    closedPort = gone.port();
  }
  Connection connection(limits);
  const Result<Answer> answer =
      connection.Post(Target{.host = "127.0.0.1", .port = closedPort, .path = "/"}, "text/plain", "", "x");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Message(),
            "could not connect to 127.0.0.1 port " + std::to_string(closedPort) + ": Connection refused");
}

TEST(HTTPClientTest, ResolvesNames) {
  ScriptedServer server([](int, int, const std::string&) { return Reply{.bytes = okAnswer}; });
  Connection connection;
  const Result<Answer> answer = connection.Post(to(server, "localhost"), "text/plain", "", "x");
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->status, 200);
  // Host must carry the name as given, not the address it resolved to.
  EXPECT_NE(server.requests().at(0).find("\r\nHost: localhost:"), std::string::npos);
  // The connection to localhost is still open and the port is the same. Reusing it without
  // comparing the host would bring back okAnswer instead of an error. The .invalid domain is
  // reserved and never resolves.
  const Result<Answer> unknown = connection.Post(to(server, "no-such-host.invalid"), "text/plain", "", "x");
  ASSERT_FALSE(unknown);
  // Only the start is compared, because the reason after it comes from the system's resolver and
  // varies.
  EXPECT_TRUE(unknown.error().Message().starts_with("could not resolve no-such-host.invalid: "))
      << unknown.error().Message();
}

}  // namespace
}  // namespace vantrel::httpclient
