#pragma once

#include <cstddef>
#include <string_view>

// The HTTP grammar's tokens (header names, methods, cookie names). Letter case and optional
// white space are platform/text's: header names, media types and cookie names are compared with
// text::EqualFold, and text::TrimSpaceTab drops the white space around a value.
namespace vantrel::http::ascii {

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
