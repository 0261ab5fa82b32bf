// loader fills a running server's registry with many agents quickly: COUNT reports under the
// IDs PREFIX0 .. PREFIX(COUNT-1), sent over CONNS keep-alive connections with pipelined
// requests. Loopback only; exits 1 on any failure.
//
//   loader PORT COUNT CONNS [PREFIX]

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/loopback.hpp"

namespace {

constexpr std::size_t depth = 64;
constexpr std::string_view body =
    R"({"cpu_usage":42.5,"ram_usage":8123456789,"ram_total":17179869184,"disk_usage":123456789012,)"
    R"("disk_total":512110190592,"timestamp":"2026-01-02T03:04:05.123456789Z","hostname":"web-a001.rack-12.example"})";
// Every answer to a stored report ends with this.
constexpr std::string_view answerEnd = "\"ok\"}\n";

// awaitAnswers reads until want answers have ended; carry keeps a tail split across reads.
bool awaitAnswers(int fd, std::size_t want, std::string& carry) {
  char buf[65536];
  std::size_t seen = 0;
  while (seen < want) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    carry.append(buf, static_cast<std::size_t>(n));
    std::size_t pos = 0;
    while ((pos = carry.find(answerEnd, pos)) != std::string::npos) {
      ++seen;
      pos += answerEnd.size();
    }
    const std::size_t keep = answerEnd.size() - 1;
    if (carry.size() > keep) carry.erase(0, carry.size() - keep);
  }
  return true;
}

bool fill(int port, std::size_t first, std::size_t stride, std::size_t count, std::string_view prefix) {
  const int fd = vantrel::bench::Dial(port);
  if (fd < 0) return false;
  std::string batch;
  std::string carry;
  std::size_t inBatch = 0;
  bool ok = true;
  for (std::size_t id = first; ok && id < count; id += stride) {
    batch += "POST /api/report?id=";
    batch += prefix;
    batch += std::to_string(id);
    batch += " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ";
    batch += std::to_string(body.size());
    batch += "\r\n\r\n";
    batch += body;
    if (++inBatch == depth || id + stride >= count) {
      ok = vantrel::bench::SendAll(fd, batch) && awaitAnswers(fd, inBatch, carry);
      batch.clear();
      inBatch = 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: loader PORT COUNT CONNS [PREFIX]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::size_t count = std::strtoull(argv[2], nullptr, 10);
  const std::size_t conns = std::strtoull(argv[3], nullptr, 10);
  const std::string prefix = argc > 4 ? argv[4] : "agent-";
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  for (std::size_t c = 0; c < conns; ++c) {
    workers.emplace_back([&, c] {
      if (!fill(port, c, conns, count, prefix)) failed = true;
    });
  }
  for (auto& t : workers) t.join();
  if (failed) {
    std::fprintf(stderr, "loader: a connection failed\n");
    return 1;
  }
  return 0;
}
