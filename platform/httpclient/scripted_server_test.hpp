#pragma once

// A loopback HTTP server for the client's tests that answers as each test scripts it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::httpclient {

// Reply is what the scripted server does with one request.
struct Reply {
  std::string bytes;        // sent as they stand
  bool closeAfter = false;  // close the connection once they are out
  bool silent = false;      // send nothing and keep the connection open
};

// ScriptedServer answers each request on loopback with what script(connection, request number
// on that connection, request text) returns, and records the requests.
class ScriptedServer {
 public:
  using Script = std::function<Reply(int connection, int request, const std::string& text)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~ScriptedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (const int s : open_) ::shutdown(s, SHUT_RDWR);
    }
    for (std::thread& t : handlers_) t.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      const int s = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (s < 0) return;
      const int index = connections_++;
      std::lock_guard lock(mu_);
      open_.push_back(s);
      handlers_.emplace_back([this, s, index] { serve(s, index); });
    }
  }

  // serve reads requests framed by Content-Length and answers each as scripted.
  void serve(int s, int connection) {
    std::string input;
    char buffer[4096];
    for (int request = 0;; ++request) {
      std::size_t end;
      while ((end = input.find("\r\n\r\n")) == std::string::npos || !complete(input, end)) {
        const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        input.append(buffer, static_cast<std::size_t>(n));
      }
      const std::size_t length = end + 4 + bodyLength(input, end);
      const std::string text = input.substr(0, length);
      input.erase(0, length);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(text);
      }
      const Reply reply = script_(connection, request, text);
      if (reply.silent) continue;
      ::send(s, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
      if (reply.closeAfter) {
        ::shutdown(s, SHUT_RDWR);
        return;
      }
    }
  }
  static std::size_t bodyLength(const std::string& input, std::size_t headEnd) {
    const std::size_t at = input.find("Content-Length: ");
    if (at == std::string::npos || at > headEnd) return 0;
    return std::stoul(input.substr(at + 16));
  }
  static bool complete(const std::string& input, std::size_t headEnd) {
    return input.size() >= headEnd + 4 + bodyLength(input, headEnd);
  }

  Script script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> handlers_;
  std::vector<std::string> requests_;
};

}  // namespace vantrel::httpclient
