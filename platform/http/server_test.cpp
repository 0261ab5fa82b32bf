#include "platform/http/server.hpp"

#include <netinet/tcp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/answers.hpp"
#include "platform/http/limits.hpp"
#include "platform/http/raw_client_test.hpp"
#include "platform/log/log.hpp"

namespace vantrel::http {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::StartServing;

std::string pattern(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(static_cast<char>('a' + i % 26));
  }
  return out;
}

std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

// The server on a free loopback port, with a handler per path.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = Server::New(
        "127.0.0.1:0", [this](Request& r, ResponseWriter& w) { handle(r, w); },
        Server::Options{.threads = 4,
                        .refused = [this](std::string_view method, std::string_view path, int status) {
                          const std::lock_guard lock(refusedMu);
                          refusals.push_back(std::string(method) + " " + std::string(path) + " " +
                                             std::to_string(status));
                        }});
    serving = StartServing(*server);
    ASSERT_NE(server->Port(), 0);
  }

  void TearDown() override {
    release.set_value();
    server->Close();
    const Status ended = serving.get();
    ASSERT_FALSE(ended.has_value());
    EXPECT_TRUE(ended.error().Is(Error::Kind::ServerClosed));
    EXPECT_EQ(ended.error().Message(), "http: Server closed");
  }

  std::vector<std::string> takeRefusals() {
    const std::lock_guard lock(refusedMu);
    return std::exchange(refusals, {});
  }

  void handle(Request& r, ResponseWriter& w) {
    const std::string_view path = r.Path();
    if (path == "/hello") {
      (void)w.Write("hello");
    } else if (path == "/big") {
      const std::string body = pattern(std::stoul(std::string(r.Query().Get("n"))));
      for (std::size_t at = 0; at < body.size(); at += 1000) {
        (void)w.Write(std::string_view(body).substr(at, 1000));
      }
    } else if (path == "/length") {
      w.Headers().Set("Content-Length", "6000");
      (void)w.Write(pattern(6000));
    } else if (path == "/flush") {
      (void)w.Write("early");
      (void)w.Flush();
      (void)w.Write("late");
    } else if (path == "/nocontent") {
      w.WriteHeader(204);
    } else if (path == "/echo") {
      (void)w.Write(std::string(r.Method()) + " " + std::string(r.RemoteAddr()) + " " +
                    std::string(r.Body()));
    } else if (path == "/throw") {
      throw std::runtime_error("boom");
    } else if (path == "/block") {
      entered.set_value();
      std::shared_future<void>(released).wait();
      (void)w.Write("too late");
    } else {
      PlainError(w, 404, "404 page not found");
    }
  }

  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::future<Status> serving;
  std::mutex refusedMu;
  std::vector<std::string> refusals;  // "METHOD PATH STATUS" as told to the refused hook
  std::unique_ptr<Server> server;     // last: destroyed first, after its handlers have returned
};

TEST_F(ServerTest, FramesEachAnswerOnOneKeptAliveConnection) {
  const struct {
    std::string method, target;
    int status;
    std::string contentLength;  // "" for none
    bool chunked;
    std::string body;
  } cases[] = {
      {"GET", "/hello", 200, "5", false, "hello"},
      {"GET", "/big?n=4095", 200, "4095", false, pattern(4095)},
      {"GET", "/big?n=4096", 200, "", true, pattern(4096)},
      {"GET", "/big?n=10000", 200, "", true, pattern(10000)},
      {"GET", "/length", 200, "6000", false, pattern(6000)},
      {"GET", "/flush", 200, "", true, "earlylate"},
      {"GET", "/nocontent", 204, "", false, ""},
      {"GET", "/missing", 404, "19", false, "404 page not found\n"},
      {"HEAD", "/hello", 200, "5", false, ""},
      {"HEAD", "/big?n=10000", 200, "", false, ""},
      {"GET", "/hello", 200, "5", false, "hello"},
  };
  Client client(server->Port());
  ASSERT_TRUE(client.Connected());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ASSERT_TRUE(client.Send(c.method + " " + c.target + " HTTP/1.1\r\nHost: test\r\n\r\n"));
    const auto reply = client.Read(c.method == "HEAD");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->Header("Content-Length"), c.contentLength);
    EXPECT_EQ(reply->Header("Transfer-Encoding"), c.chunked ? "chunked" : "");
    EXPECT_EQ(reply->body, c.body);
    EXPECT_FALSE(reply->Has("Connection"));
    EXPECT_THAT(reply->Header("Date"),
                MatchesRegex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                             "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT"));
    if (c.status == 200) {
      EXPECT_EQ(reply->Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(ServerTest, HonoursConnectionRulesOfBothVersions) {
  {
    Client client(server->Port());
    ASSERT_TRUE(client.Send(get("/hello", "Connection: close\r\n")));
    const auto reply = client.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(client.Closed());
  }
  {
    Client client(server->Port());
    ASSERT_TRUE(client.Send("GET /big?n=5000 HTTP/1.0\r\n\r\n"));
    const auto reply = client.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_FALSE(reply->chunked);  // an HTTP/1.0 client reads the body up to the close
    EXPECT_EQ(reply->body, pattern(5000));
  }
  {
    Client client(server->Port());
    ASSERT_TRUE(client.Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    const auto first = client.Read();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->Header("Connection"), "keep-alive");
    ASSERT_TRUE(client.Send("GET /hello HTTP/1.0\r\n\r\n"));
    const auto second = client.Read();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->body, "hello");
    EXPECT_TRUE(client.Closed());
  }
}

// serverSideOf finds the server's end of client's connection among this process's descriptors
// (the server runs in the test process): the socket whose peer is the client's own address.
int serverSideOf(const Client& client, unsigned short serverPort) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t localLen = sizeof local;
    socklen_t peerLen = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0 &&
        local.sin_family == AF_INET && ntohs(local.sin_port) == serverPort &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0 &&
        ntohs(peer.sin_port) == client.LocalPort()) {
      return fd;
    }
  }
  return -1;
}

TEST_F(ServerTest, AcceptedConnectionsSendWithoutDelay) {
  for (int i = 0; i < 3; ++i) {
    Client client(server->Port());
    ASSERT_TRUE(client.Send(get("/hello")));
    ASSERT_TRUE(client.Read().has_value());  // accepted and served: its options are set
    const int fd = serverSideOf(client, server->Port());
    ASSERT_GE(fd, 0);
    int noDelay = 0;
    socklen_t len = sizeof noDelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &len), 0);
    EXPECT_NE(noDelay, 0);
  }
}

TEST_F(ServerTest, PassesBodyAndPeerAddressToTheHandler) {
  Client client(server->Port());
  ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nping"));
  auto reply = client.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "POST 127.0.0.1:" + std::to_string(client.LocalPort()) + " ping");

  ASSERT_TRUE(
      client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  reply = client.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_THAT(reply->body, HasSubstr(" abcde"));
}

TEST_F(ServerTest, ContinuesAnExpectingClientBeforeReadingTheBody) {
  Client client(server->Port());
  ASSERT_TRUE(
      client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
                  "Content-Length: 2\r\n\r\n"));
  const auto proceed = client.Read();
  ASSERT_TRUE(proceed.has_value());
  EXPECT_EQ(proceed->status, 100);
  ASSERT_TRUE(client.Send("ok"));
  const auto reply = client.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_THAT(reply->body, HasSubstr(" ok"));
}

TEST_F(ServerTest, RefusesRequestsItCannotReadAndCloses) {
  const std::string big(2 << 20, 'x');
  std::string chunkedBig = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 64; ++i) {
    chunkedBig += "8000\r\n" + std::string(0x8000, 'y') + "\r\n";
  }
  chunkedBig += "0\r\n\r\n";
  const struct {
    std::string name, request;
    int status;
    std::string body;
    std::string told;  // what the refused hook heard
  } cases[] = {
      {"broken path escape", get("/a%zz"), 400, "400 Bad Request", "GET /a%zz 400"},
      {"garbage", "hello there\r\n\r\n", 400, "400 Bad Request", "  400"},
      {"bad header", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400, "400 Bad Request", "GET / 400"},
      {"two lengths", "POST /echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400,
       "400 Bad Request", "POST /echo 400"},
      {"declared body too large",
       "POST /echo?id=a HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" +
           big,
       413, "request body too large\n", "POST /echo 413"},
      {"chunked body too large", chunkedBig, 413, "request body too large\n", "POST /echo 413"},
      {"expected body too large",  // refused at once, without "100 Continue"
       "POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 2000000\r\n\r\n", 413,
       "request body too large\n", "POST /echo 413"},
      {"header too large", get("/hello?x=1", "X-Big: " + std::string((1 << 20) + 10, 'h') + "\r\n"), 431,
       "431 Request Header Fields Too Large", "GET /hello 431"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server->Port());
    auto sending = std::async(std::launch::async, [&] { return client.Send(c.request); });
    const auto reply = client.Read();
    sending.wait();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(client.Closed());
    EXPECT_THAT(takeRefusals(), ::testing::ElementsAre(c.told));
  }
}

// LogCapture points the logger at an in-memory file while it lives.
class LogCapture {
 public:
  LogCapture() : fd_(::memfd_create("http-log", 0)) {
    log::SetLevel(log::Level::Debug);
    log::SetOutput(fd_);
  }
  ~LogCapture() {
    log::SetOutput(2);
    ::close(fd_);
  }
  std::string Text() const {
    std::string all(4096, '\0');
    const ssize_t n = ::pread(fd_, all.data(), all.size(), 0);
    all.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return all;
  }

 private:
  int fd_;
};

TEST_F(ServerTest, ThrowingHandlerLosesOnlyItsOwnConnection) {
  LogCapture logs;
  Client bystander(server->Port());
  ASSERT_TRUE(bystander.Send(get("/hello")));
  ASSERT_TRUE(bystander.Read().has_value());

  Client thrower(server->Port());
  ASSERT_TRUE(thrower.Send(get("/throw?x=1")));
  EXPECT_EQ(thrower.ReadToEnd(), "");
  EXPECT_THAT(logs.Text(), HasSubstr(" ERROR Request handler failed remoteAddr=127.0.0.1:" +
                                     std::to_string(thrower.LocalPort()) + " path=/throw error=boom\n"));

  ASSERT_TRUE(bystander.Send(get("/hello")));
  const auto reply = bystander.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "hello");
}

TEST_F(ServerTest, CloseCutsOffARequestInProgress) {
  Client client(server->Port());
  ASSERT_TRUE(client.Send(get("/block")));
  entered.get_future().wait();
  server->Close();
  // The handler is still blocked, yet serving has ended and its connection is gone.
  ASSERT_EQ(serving.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(client.ReadToEnd(), "");
  Client late(server->Port());
  EXPECT_FALSE(late.Connected() && late.Send(get("/hello")) && late.Read().has_value());
}

// One request thread and one long-answer thread: a blocked long answer must leave the
// request thread free, and a kept-alive connection must move between the two and back with
// its pipelined requests intact.
TEST(ServerLanesTest, LongAnswersLeaveTheRequestThreadFree) {
  std::promise<void> entered;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  struct Releaser {
    std::promise<void>& release;
    ~Releaser() {
      try {
        release.set_value();
      } catch (const std::future_error&) {  // released by the test already
      }
    }
  };
  std::mutex idsMu;
  std::vector<std::thread::id> ids;  // one per answer of /thread and /long/thread, in order
  auto server = Server::New(
      "127.0.0.1:0",
      [&](Request& r, ResponseWriter& w) {
        if (r.Path() == "/long/block") {
          entered.set_value();
          released.wait();
        } else {
          const std::lock_guard lock(idsMu);
          ids.push_back(std::this_thread::get_id());
        }
        (void)w.Write(std::string(r.Path()));
      },
      Server::Options{.threads = 1, .longAnswerThreads = 1, .longAnswer = [](const Request& r) {
                        return r.Path().starts_with("/long/");
                      }});
  auto serving = StartServing(*server);
  const Releaser releaser{release};  // a failed assertion must not leave the handler blocked
  ASSERT_NE(server->Port(), 0);

  Client client(server->Port());
  ASSERT_TRUE(client.Send(get("/thread") + get("/long/thread") + get("/thread") + get("/long/thread")));
  for (const char* path : {"/thread", "/long/thread", "/thread", "/long/thread"}) {
    const auto reply = client.Read();
    ASSERT_TRUE(reply.has_value()) << path;
    EXPECT_EQ(reply->body, path);
  }
  {
    const std::lock_guard lock(idsMu);
    ASSERT_EQ(ids.size(), 4U);
    EXPECT_EQ(ids[0], ids[2]);
    EXPECT_EQ(ids[1], ids[3]);
    EXPECT_NE(ids[0], ids[1]);
  }

  Client page(server->Port());
  ASSERT_TRUE(page.Send(get("/long/block")));
  entered.get_future().wait();
  // The only request thread reads and answers while the page's handler blocks, also on a
  // connection that was answered on the long-answer thread before.
  ASSERT_TRUE(client.Send(get("/thread")));
  const auto reply = client.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "/thread");

  release.set_value();
  const auto blocked = page.Read();
  ASSERT_TRUE(blocked.has_value());
  EXPECT_EQ(blocked->body, "/long/block");
  server->Close();
  EXPECT_FALSE(serving.get().has_value());
}

// Two pools of one request thread's turns (AnswerTurnsPerThread each): requests of a full pool
// wait for a turn, then are answered 503, while requests of another pool or of none go on. The
// turns are held by answers far larger than the sockets' buffers, to clients not reading yet.
TEST(ServerPoolsTest, AnswersOfAPoolTakeTurns) {
  ASSERT_EQ(AnswerTurnsPerThread, 2U);
  constexpr std::size_t bigBytes = 64 << 20;
  const std::string piece = pattern(64 * 1024);
  std::atomic<int> writing{0};
  auto server = Server::New(
      "127.0.0.1:0",
      [&](Request& r, ResponseWriter& w) {
        if (r.Path().ends_with("/big")) {
          writing.fetch_add(1);
          for (std::size_t sent = 0; sent < bigBytes && w.Write(piece); sent += piece.size()) {
          }
          return;
        }
        (void)w.Write(std::string(r.Path()));
      },
      Server::Options{.threads = 1, .answerPools = 2, .answerPool = [](const Request& r) {
                        return r.Path().starts_with("/a/") ? 0 : r.Path().starts_with("/b/") ? 1 : -1;
                      }});
  auto serving = StartServing(*server);
  ASSERT_NE(server->Port(), 0);

  auto first = std::make_unique<Client>(server->Port());
  Client second(server->Port());
  ASSERT_TRUE(first->Send(get("/a/big")));
  ASSERT_TRUE(second.Send(get("/a/big")));
  while (writing.load() < 2) {
    std::this_thread::sleep_for(1ms);
  }
  Client third(server->Port());
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(third.Send(get("/a/list") + get("/b/list") + get("/hello")));
  const auto busy = third.Read();
  ASSERT_TRUE(busy.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - asked, TurnWait - 50ms);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->Header("Retry-After"), "1");
  EXPECT_EQ(busy->body, "server busy\n");
  for (const char* path : {"/b/list", "/hello"}) {
    const auto reply = third.Read();
    ASSERT_TRUE(reply.has_value()) << path;
    EXPECT_EQ(reply->body, path);
  }

  // A request that waits is answered once a turn comes back: here as a client holding one goes.
  ASSERT_TRUE(third.Send(get("/a/list")));
  std::this_thread::sleep_for(100ms);
  first.reset();
  const auto waited = third.Read();
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(waited->body, "/a/list");
  server->Close();
  EXPECT_FALSE(serving.get().has_value());
}

TEST(ServerListenTest, ReportsWhyItCannotListen) {
  auto taken = Server::New("127.0.0.1:0", [](Request&, ResponseWriter&) {});
  auto takenServing = StartServing(*taken);
  ASSERT_NE(taken->Port(), 0);
  const std::string inUse = "127.0.0.1:" + std::to_string(taken->Port());

  const struct {
    std::string addr, message;
  } cases[] = {
      {"127.0.0.1:notaport", "listen tcp 127.0.0.1:notaport: unknown port"},
      {"127.0.0.1:65536", "listen tcp 127.0.0.1:65536: invalid port"},
      {"::1:8080", "listen tcp ::1:8080: address ::1:8080: too many colons in address"},
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {inUse, "listen tcp " + inUse + ": bind: Address already in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto server = Server::New(c.addr, [](Request&, ResponseWriter&) {});
    const Status result = server->ListenAndServe();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Message(), c.message);
    EXPECT_FALSE(result.error().Is(Error::Kind::ServerClosed));
  }
  taken->Close();
  EXPECT_TRUE(takenServing.get().error().Is(Error::Kind::ServerClosed));
}

TEST(ServerListenTest, ListensOnEveryInterfaceOrOnIPv6) {
  const bool haveIPv6 = [] {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
  }();
  const struct {
    std::string addr;
    bool v6;
    std::string peer;  // how the handler sees the client
  } cases[] = {
      {":0", false, "127.0.0.1:"},
      {":0", true, "[::1]:"},
      {"[::1]:0", true, "[::1]:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr + (c.v6 ? " over IPv6" : " over IPv4"));
    if (c.v6 && !haveIPv6) {
      continue;
    }
    auto server = Server::New(c.addr, [](Request& r, ResponseWriter& w) { (void)w.Write(r.RemoteAddr()); });
    auto serving = StartServing(*server);
    ASSERT_NE(server->Port(), 0);
    Client client(server->Port(), c.v6);
    ASSERT_TRUE(client.Send(get("/")));
    const auto reply = client.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, c.peer + std::to_string(client.LocalPort()));
    server->Close();
    EXPECT_TRUE(serving.get().error().Is(Error::Kind::ServerClosed));
  }
}

TEST(ServerListenTest, CloseBeforeServingEndsServingAtOnce) {
  auto server = Server::New("127.0.0.1:0", [](Request&, ResponseWriter&) {});
  server->Close();
  const Status result = server->ListenAndServe();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(Error::Kind::ServerClosed));
}

}  // namespace
}  // namespace vantrel::http
