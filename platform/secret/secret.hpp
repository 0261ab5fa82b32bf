#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace vantrel::secret {

// Secrets (the operator password, the agent token) are read from files so that they never
// appear on a command line, where every local user can see them in the process list.

// ReadFile returns the secret kept in the file at path: its first line, without the "\n" or
// "\r\n" that ends it; everything after the first line is ignored. Fails with
// "secret file PATH: CAUSE" when the file cannot be opened or read, or its first line is
// empty. A file that every user may read is still used, after a WARN line
// "Secret file is readable by every user" with key `path`. Safe to call from any thread.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// ReadTokenFile is ReadFile for a bearer token, which travels in an HTTP header: it also fails
// when the token holds anything but visible ASCII characters (no spaces, no control bytes).
[[nodiscard]] Result<std::string> ReadTokenFile(const std::string& path);

}  // namespace vantrel::secret
