#pragma once

// Test helper: points the logger at an in-memory file for the life of the object and hands the
// lines back without their date and time, e.g. "DEBUG Session logged out token=abc".

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/log/log.hpp"

namespace vantrel::testing {

class LogCapture {
 public:
  LogCapture() : fd_(::memfd_create("vantrel-log", 0)) {
    log::SetLevel(log::Level::Debug);
    log::SetOutput(fd_);
  }
  ~LogCapture() {
    log::SetOutput(2);
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines returns every line written so far, "YYYY/MM/DD hh:mm:ss " cut off.
  std::vector<std::string> Lines() const {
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
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find('\n', start);
      if (end == std::string::npos) {
        end = all.size();
      }
      std::string line = all.substr(start, end - start);
      lines.push_back(line.size() > PrefixLen ? line.substr(PrefixLen) : line);
      start = end + 1;
    }
    return lines;
  }

  // Take returns the lines written since the last Take or Clear, and forgets them.
  std::vector<std::string> Take() {
    std::vector<std::string> lines = Lines();
    Clear();
    return lines;
  }

  // Clear forgets the lines written so far.
  void Clear() {
    if (::ftruncate(fd_, 0) == 0) {
      ::lseek(fd_, 0, SEEK_SET);
    }
  }

 private:
  static constexpr std::size_t PrefixLen = sizeof("2006/01/02 15:04:05 ") - 1;
  int fd_;
};

}  // namespace vantrel::testing
