#pragma once

// Shared helpers of the libFuzzer targets in this folder: each target defines
// LLVMFuzzerTestOneInput and states what must hold with Require.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/log/log.hpp"

namespace vantrel::fuzz {

// Require aborts the run with the broken property, so libFuzzer saves the input as a crash.
inline void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz property violated: %s\n", what);
    std::abort();
  }
}

// QuietLog sends log lines to /dev/null: every line is still formatted and written, but the
// fuzzer's own output stays readable.
// DevNull is a descriptor of /dev/null, opened once, for output a target does not read.
inline int DevNull() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

inline void QuietLog() {
  log::SetLevel(log::Level::Debug);
  log::SetOutput(DevNull());
}

inline std::string_view Bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Split cuts the input at the first occurrence of sep; the second part is empty without one.
inline std::pair<std::string_view, std::string_view> Split(std::string_view in, std::string_view sep) {
  const std::size_t at = in.find(sep);
  if (at == std::string_view::npos) {
    return {in, {}};
  }
  return {in.substr(0, at), in.substr(at + sep.size())};
}

}  // namespace vantrel::fuzz
