#pragma once

// Test helper: while alive, points the logger at an in-memory file and hands back the lines
// written without their date and time ("DEBUG Agent deleted agentID=a").

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/log/log.hpp"

namespace vantrel::testing {

class LogLines {
 public:
  LogLines() : fd_(::memfd_create("vantrel-log", 0)) {
    log::SetLevel(log::Level::Debug);
    log::SetOutput(fd_);
  }
  ~LogLines() {
    log::SetOutput(2);
    ::close(fd_);
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // Take returns the lines written since the last Take.
  std::vector<std::string> Take() {
    std::string all;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) {
        break;
      }
      all.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
      all += "(log capture could not be cleared)\n";
    }
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < all.size();) {
      std::size_t end = all.find('\n', start);
      if (end == std::string::npos) {
        end = all.size();
      }
      const std::string line = all.substr(start, end - start);
      lines.push_back(line.size() > prefix ? line.substr(prefix) : line);
      start = end + 1;
    }
    return lines;
  }

 private:
  static constexpr std::size_t prefix = sizeof("2006/01/02 15:04:05 ") - 1;
  int fd_;
};

}  // namespace vantrel::testing
