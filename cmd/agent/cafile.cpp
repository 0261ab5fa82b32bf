#include "cmd/agent/cafile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fd/fd.hpp"
#include "platform/text/text.hpp"

namespace vantrel::agent {
namespace {

constexpr std::string_view beginLine = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view endLine = "-----END CERTIFICATE-----";

// Far above any real bundle (the system's is some 200 KB); a path that names a device or a
// huge file by mistake stops here instead of filling memory.
constexpr std::size_t maxSize = 16 << 20;

constexpr text::ByteSet base64Bytes = text::AlphaNumBytes | text::ByteSet("+/=");
constexpr text::ByteSet blankBytes(" \t\r");

// trimEnd drops the trailing blanks and carriage return that PEM readers ignore too.
std::string_view trimEnd(std::string_view line) {
  while (!line.empty() && blankBytes.Has(line.back())) line.remove_suffix(1);
  return line;
}

bool isBase64Line(std::string_view line) {
  for (const char c : line) {
    if (!base64Bytes.Has(c) && !blankBytes.Has(c)) return false;
  }
  return true;
}

}  // namespace

Status checkPEMCertificates(std::string_view text) {
  if (text.empty()) return Fail("file is empty");
  bool inside = false;
  bool sawBegin = false;
  bool sawBody = false;
  std::string_view fault;  // what was wrong with the last block that did not close
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    const std::string_view line = trimEnd(text.substr(0, feed));
    text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);

    if (line == beginLine) {
      if (inside) fault = "a certificate block has no -----END CERTIFICATE----- line";
      inside = sawBegin = true;
      sawBody = false;
      continue;
    }
    if (!inside) continue;
    if (line == endLine) {
      if (sawBody) return {};
      fault = "a certificate block is empty";
      inside = false;
    } else if (isBase64Line(line)) {
      sawBody = sawBody || !line.empty();
    } else {
      fault = "a certificate block holds a line that is not base64";
      inside = false;
    }
  }
  if (inside) fault = "a certificate block has no -----END CERTIFICATE----- line";
  if (!sawBegin) return Fail("no -----BEGIN CERTIFICATE----- line");
  return Fail(std::string(fault));
}

Status checkCAFile(const std::string& path) {
  const fd::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) return Fail(std::string("open: ") + std::strerror(errno));
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::string("read: ") + std::strerror(errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > maxSize) return Fail("file is larger than 16 MiB");
  }
  return checkPEMCertificates(text);
}

}  // namespace vantrel::agent
