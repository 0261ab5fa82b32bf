/*
 * Reads a secret from the first line of a file and reports failures under the file's path.
 * ReadTokenFile takes the line from ReadFile and adds a check of its characters, so both share the
 * same handling of line endings and errors.
 */
#include "platform/secret/secret.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fd/fd.hpp"
#include "platform/log/log.hpp"

namespace vantrel::secret {
namespace {

Error fileError(const std::string& path, std::string_view cause) {
  return Error(std::string(cause)).Wrap("secret file " + path);
}

// readFirstLine reads up to the first line feed (dropped) or the end of the file.
Result<std::string> readFirstLine(int fd) {
  std::string line;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::strerror(errno));
    if (n == 0) return line;
    const std::string_view chunk(buf, static_cast<std::size_t>(n));
    const std::size_t feed = chunk.find('\n');
    // Without a line feed, feed is npos and substr takes the whole chunk, so a long line builds up
    // over several reads.
    line.append(chunk.substr(0, feed));
    if (feed != std::string_view::npos) return line;
  }
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  const fd::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return Fail(fileError(path, std::strerror(errno)));
  struct stat info{};
  // fstat asks about the open descriptor, so the mode belongs to the file being read even if the
  // path is replaced meanwhile.
  if (::fstat(file.get(), &info) != 0) return Fail(fileError(path, std::strerror(errno)));

  Result<std::string> line = readFirstLine(file.get());
  if (!line) return Fail(fileError(path, line.error().Message()));
  // At most one "\r" is dropped. This precedes the emptiness test so that a bare "\r\n" line is
  // refused.
  if (line->ends_with('\r')) line->pop_back();
  if (line->empty()) return Fail(fileError(path, "first line is empty"));

  // Comes after the checks, so a file that fails gives an error and no warning.
  if ((info.st_mode & S_IROTH) != 0) {
    log::Warn("Secret file is readable by every user", {{"path", path}});
  }
  return line;
}

Result<std::string> ReadTokenFile(const std::string& path) {
  Result<std::string> token = ReadFile(path);
  if (!token) return token;
  // Allows 0x21 to 0x7e.
  const bool visible =
      std::all_of(token->begin(), token->end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
  if (!visible) {
    return Fail(fileError(path, "token must be visible ASCII characters without spaces"));
  }
  return token;
}

}  // namespace vantrel::secret
