// pagelat times one page fetched COUNT times, one request after the other, over a single
// keep-alive connection, the way a browser reloads a page: each request is sent once the whole
// previous answer (Content-Length or chunked) has arrived. Prints one line for bench/run:
//   RESULT requests=N bytes=B p50_us=X p99_us=Y errors=E
// Loopback only; a request that gets no complete answer within 5 s ends the run (errors=1).
//
//   pagelat PORT PATH COUNT [COOKIE]

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/loopback.hpp"
#include "platform/text/text.hpp"

namespace {

// Reader holds what was received but not yet consumed; fill appends one recv's worth.
struct Reader {
  int fd;
  std::string data;
  std::size_t pos = 0;

  bool fill() {
    if (pos > 0 && pos == data.size()) {
      data.clear();
      pos = 0;
    }
    char buf[1 << 16];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // line returns the next CRLF-terminated line without its CRLF.
  bool line(std::string& out) {
    while (true) {
      const std::size_t end = data.find("\r\n", pos);
      if (end != std::string::npos) {
        out.assign(data, pos, end - pos);
        pos = end + 2;
        return true;
      }
      if (!fill()) return false;
    }
  }
  bool skip(std::size_t n) {
    while (data.size() - pos < n) {
      n -= data.size() - pos;
      pos = data.size();
      if (!fill()) return false;
    }
    pos += n;
    return true;
  }
};

// readAnswer consumes one whole answer and adds its body length to bytes.
bool readAnswer(Reader& r, std::size_t& bytes) {
  std::string line;
  if (!r.line(line) || !line.starts_with("HTTP/1.1 200")) return false;
  long long length = -1;
  bool chunked = false;
  while (r.line(line) && !line.empty()) {
    if (vantrel::text::HasPrefixFold(line, "content-length:")) length = std::atoll(line.c_str() + 15);
    if (vantrel::text::HasPrefixFold(line, "transfer-encoding:") && line.find("chunked") != std::string::npos)
      chunked = true;
  }
  if (!line.empty()) return false;
  if (!chunked) {
    if (length < 0) return false;
    bytes += static_cast<std::size_t>(length);
    return r.skip(static_cast<std::size_t>(length));
  }
  while (true) {
    if (!r.line(line)) return false;
    const std::size_t size = std::strtoull(line.c_str(), nullptr, 16);
    if (size == 0) break;
    bytes += size;
    if (!r.skip(size + 2)) return false;
  }
  while (r.line(line) && !line.empty()) {  // trailer
  }
  return line.empty();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: pagelat PORT PATH COUNT [COOKIE]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string path = argv[2];
  const std::size_t count = std::strtoull(argv[3], nullptr, 10);
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (argc > 4 && argv[4][0] != '\0') request += std::string("Cookie: ") + argv[4] + "\r\n";
  request += "\r\n";

  const int fd = vantrel::bench::Dial(port, 5);
  if (fd < 0) {
    std::fprintf(stderr, "pagelat: cannot connect to port %d\n", port);
    return 1;
  }
  Reader reader{fd, {}};
  std::vector<double> us;
  us.reserve(count);
  std::size_t bytes = 0;
  int errors = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!vantrel::bench::SendAll(fd, request) || !readAnswer(reader, bytes)) {
      errors = 1;
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  ::close(fd);
  if (us.empty()) {
    std::printf("RESULT requests=0 bytes=0 p50_us=0 p99_us=0 errors=%d\n", errors);
    return 1;
  }
  std::sort(us.begin(), us.end());
  const auto at = [&](double q) {
    return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))];
  };
  std::printf("RESULT requests=%zu bytes=%zu p50_us=%.1f p99_us=%.1f errors=%d\n", us.size(), bytes, at(0.50),
              at(0.99), errors);
  return errors;
}
