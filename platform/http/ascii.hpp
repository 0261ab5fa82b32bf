#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The HTTP grammar's small byte rules: optional white space and tokens (header names, methods,
// cookie names). Letter case is platform/text's: header names, media types and cookie names are
// compared with text::EqualFold.
namespace vantrel::http::ascii {

// TrimSpace drops spaces and horizontal tabs at both ends.
inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// IsTokenChar is the tchar of HTTP: the bytes a header name, method or cookie name may hold.
inline bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

inline bool IsToken(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  for (char c : s) {
    if (!IsTokenChar(c)) {
      return false;
    }
  }
  return true;
}

}  // namespace vantrel::http::ascii
