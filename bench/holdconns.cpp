// holdconns opens COUNT connections to 127.0.0.1:PORT and holds them open, so that bench/run can
// read what an open connection costs a server. MODE says where each connection is left:
//   idle        after one report under its own ID (hold-0 .. hold-(COUNT-1)) and its whole
//               answer, as an agent's keep-alive connection between two reports;
//   midrequest  after a report's headers (Content-Length: 1000) and the first 100 body bytes,
//               the server waiting for the rest.
// Prints "ready COUNT" once every connection is so, then holds them until stdin closes or a
// SIGTERM comes. Loopback only; exits 1 on any failure: a refused connection, an answer other
// than 200 (or any answer at all in midrequest), a connection the server closed before ready.
//
//   holdconns PORT COUNT idle|midrequest

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view body =
    R"({"cpu_usage":42.5,"ram_usage":8123456789,"ram_total":17179869184,"disk_usage":123456789012,)"
    R"("disk_total":512110190592,"timestamp":"2026-01-02T03:04:05.123456789Z","hostname":"web-a001.rack-12.example"})";
constexpr std::size_t partialLength = 1000;
constexpr std::size_t partialSent = 100;
static_assert(body.size() > partialSent);
// Connections being opened at once: more would overrun the server's listen backlog and turn
// into SYN retransmits a second apart.
constexpr std::size_t inFlight = 1000;
constexpr auto openLimit = std::chrono::seconds(120);
// A holder whose bench/run is gone stops by itself.
constexpr int holdLimitMs = 10 * 60 * 1000;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "holdconns: %s\n", what.c_str());
  std::exit(1);
}

std::string request(std::size_t i, bool partial) {
  std::string r = "POST /api/report?id=hold-" + std::to_string(i) +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(partial ? partialLength : body.size()) + "\r\n\r\n";
  return r + std::string(partial ? body.substr(0, partialSent) : body);
}

// answered tells whether answer holds a whole response; fails on one other than 200.
bool answered(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  if (!answer.starts_with("HTTP/1.1 200 ")) fail("answer " + answer.substr(0, answer.find('\r')));
  std::string head = answer.substr(0, end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) fail("answer without Content-Length");
  const std::size_t length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
  return answer.size() >= end + 4 + length;
}

struct Conn {
  int fd = -1;
  bool connected = false;
  std::string out;  // the request, then nothing once sent
  std::size_t sent = 0;
  std::string answer;
  bool held = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[3], "idle") != 0 && std::strcmp(argv[3], "midrequest") != 0)) {
    std::fprintf(stderr, "usage: holdconns PORT COUNT idle|midrequest\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::size_t count = std::strtoull(argv[2], nullptr, 10);
  const bool partial = std::strcmp(argv[3], "midrequest") == 0;

  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ::sigprocmask(SIG_BLOCK, &stop, nullptr);
  const int sigFd = ::signalfd(-1, &stop, SFD_CLOEXEC);
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (sigFd < 0 || ep < 0) fail(std::string("setup: ") + std::strerror(errno));
  epoll_event sigEv{.events = EPOLLIN, .data = {.u64 = count}};
  ::epoll_ctl(ep, EPOLL_CTL_ADD, sigFd, &sigEv);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  std::vector<Conn> conns(count);
  std::size_t started = 0;
  std::size_t held = 0;
  const auto deadline = std::chrono::steady_clock::now() + openLimit;
  std::vector<epoll_event> events(inFlight + 1);
  while (held < count) {
    for (; started < count && started - held < inFlight; ++started) {
      Conn& c = conns[started];
      c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (c.fd < 0) fail("socket " + std::to_string(started) + ": " + std::strerror(errno));
      const int one = 1;
      ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
          errno != EINPROGRESS) {
        fail("connect: " + std::string(std::strerror(errno)));
      }
      c.out = request(started, partial);
      epoll_event ev{.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP, .data = {.u64 = started}};
      if (::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev) != 0) fail(std::string("epoll: ") + std::strerror(errno));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      fail(std::to_string(held) + " of " + std::to_string(count) + " connections ready in time");
    }
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
    if (n < 0 && errno != EINTR) fail(std::string("epoll_wait: ") + std::strerror(errno));
    for (int e = 0; e < n; ++e) {
      const std::size_t i = events[e].data.u64;
      if (i == count) fail("stopped before ready");
      Conn& c = conns[i];
      if (!c.connected) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) fail("connect: " + std::string(std::strerror(err)));
        c.connected = true;
      }
      if (c.sent < c.out.size() && (events[e].events & EPOLLOUT) != 0) {
        const ssize_t w = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (w < 0 && errno != EAGAIN) fail("send: " + std::string(std::strerror(errno)));
        if (w > 0) c.sent += static_cast<std::size_t>(w);
        if (c.sent == c.out.size()) {
          c.out = std::string();
          epoll_event ev{.events = EPOLLIN | EPOLLRDHUP, .data = {.u64 = i}};
          ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
          if (partial) {
            c.held = true;
            ++held;
          }
        }
      }
      if ((events[e].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) continue;
      char buf[4096];
      const ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
      if (r < 0 && errno == EAGAIN) continue;
      if (r <= 0) fail("connection " + std::to_string(i) + " closed by the server");
      const std::string_view got(buf, static_cast<std::size_t>(r));
      if (partial)
        fail("an answer before the body was complete: " + std::string(got.substr(0, got.find('\r'))));
      if (c.held || !c.out.empty()) fail("an unexpected answer on connection " + std::to_string(i));
      c.answer += got;
      if (answered(c.answer)) {
        c.answer = std::string();
        c.held = true;
        ++held;
      }
    }
  }
  std::printf("ready %zu\n", count);
  std::fflush(stdout);

  pollfd wait[2] = {{.fd = 0, .events = POLLIN, .revents = 0}, {.fd = sigFd, .events = POLLIN, .revents = 0}};
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(holdLimitMs);
  while (std::chrono::steady_clock::now() < until) {
    if (::poll(wait, 2, holdLimitMs) < 0 && errno != EINTR) break;
    if (wait[1].revents != 0) break;
    if (wait[0].revents != 0) {
      char buf[256];
      if (::read(0, buf, sizeof buf) <= 0) break;
    }
  }
  for (const Conn& c : conns) ::close(c.fd);
  return 0;
}
