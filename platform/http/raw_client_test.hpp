#pragma once

// Test helper: a raw TCP client for the server tests. It writes requests byte for byte and
// reads answers the same way, so a test sees the framing the server put on the wire.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/server.hpp"

namespace vantrel::http::testing {

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;

  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) {
        return v;
      }
    }
    return "";
  }
  bool Has(std::string_view name) const {
    return std::ranges::any_of(headers, [name](const auto& h) { return h.first == name; });
  }
};

class Client {
 public:
  explicit Client(unsigned short port, bool v6 = false)
      : fd_(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0)) {
    timeval guard{10, 0};  // keeps a broken server from hanging the test run
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    if (v6) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(port);
      addr.sin6_addr = in6addr_loopback;
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return connected_; }

  unsigned short LocalPort() const {
    sockaddr_in6 addr{};  // the port sits at the same place in both families
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin6_port);
  }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Read reads one answer; a HEAD answer (head) and 1xx/204/304 carry no body.
  std::optional<Reply> Read(bool head = false) {
    const auto end = readUntil("\r\n\r\n");
    if (!end) {
      return std::nullopt;
    }
    const std::string headText = take(*end + 4);
    Reply reply;
    std::size_t at = headText.find("\r\n");
    reply.status = std::stoi(headText.substr(9, 3));
    while (true) {
      const std::size_t next = headText.find("\r\n", at + 2);
      if (next == std::string::npos || next == at + 2) {
        break;
      }
      const std::string line = headText.substr(at + 2, next - at - 2);
      const std::size_t colon = line.find(": ");
      reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      at = next;
    }
    if (head || reply.status < 200 || reply.status == 204 || reply.status == 304) {
      return reply;
    }
    if (reply.Header("Transfer-Encoding") == "chunked") {
      reply.chunked = true;
      while (true) {
        const auto line = readUntil("\r\n");
        if (!line) {
          return std::nullopt;
        }
        const std::size_t size = std::stoul(take(*line + 2), nullptr, 16);
        if (!fill(size + 2)) {
          return std::nullopt;
        }
        reply.body += take(size);
        take(2);
        if (size == 0) {
          return reply;
        }
      }
    }
    if (reply.Has("Content-Length")) {
      const std::size_t size = std::stoul(reply.Header("Content-Length"));
      if (!fill(size)) {
        return std::nullopt;
      }
      reply.body = take(size);
      return reply;
    }
    reply.body = ReadToEnd();
    return reply;
  }

  // ReadToEnd returns everything up to the server's close.
  std::string ReadToEnd() {
    while (readMore()) {
    }
    return take(buffer_.size());
  }

  // Closed tells whether the server ended the connection with nothing more to read.
  bool Closed() {
    if (!buffer_.empty()) {
      return false;
    }
    char byte;
    return ::recv(fd_, &byte, 1, 0) <= 0;
  }

 private:
  bool readMore() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  std::optional<std::size_t> readUntil(std::string_view mark) {
    while (buffer_.find(mark) == std::string::npos) {
      if (!readMore()) {
        return std::nullopt;
      }
    }
    return buffer_.find(mark);
  }
  bool fill(std::size_t n) {
    while (buffer_.size() < n) {
      if (!readMore()) {
        return false;
      }
    }
    return true;
  }
  std::string take(std::size_t n) {
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }

  int fd_;
  bool connected_ = false;
  std::string buffer_;
};

// StartServing runs ListenAndServe on its own thread and returns once the port is bound (or
// serving has already ended).
inline std::future<Status> StartServing(Server& server) {
  auto serving = std::async(std::launch::async, [&server] { return server.ListenAndServe(); });
  while (server.Port() == 0 && serving.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
  }
  return serving;
}

}  // namespace vantrel::http::testing
