#include "platform/http/response.hpp"

#include <algorithm>
#include <string>

#include "platform/http/ascii.hpp"

namespace vantrel::http {
namespace {

// validUTF8 accepts well-formed UTF-8 only: no overlong forms, no surrogates, nothing above
// U+10FFFF. A sequence cut off by the end of s is accepted when what is there is valid: the
// server sniffs a streamed body from its first buffer-full, which may end mid-character.
bool validUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
      len = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      len = 3;
      if (b == 0xe0) {
        lo = 0xa0;
      } else if (b == 0xed) {
        hi = 0x9f;
      }
    } else if (b >= 0xf0 && b <= 0xf4) {
      len = 4;
      if (b == 0xf0) {
        lo = 0x90;
      } else if (b == 0xf4) {
        hi = 0x8f;
      }
    } else {
      return false;
    }
    const bool cut = i + len > s.size();
    if (cut) {
      len = s.size() - i;
    }
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      const unsigned char min = k == 1 ? lo : 0x80;
      const unsigned char max = k == 1 ? hi : 0xbf;
      if (c < min || c > max) {
        return false;
      }
    }
    if (cut) {
      return true;
    }
    i += len;
  }
  return true;
}

}  // namespace

void HeaderMap::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void HeaderMap::Add(std::string_view name, std::string_view value) {
  lines_.emplace_back(std::string(name), std::string(value));
}

void HeaderMap::Del(std::string_view name) {
  std::erase_if(lines_, [name](const auto& line) { return ascii::EqualFold(line.first, name); });
}

std::optional<std::string_view> HeaderMap::Get(std::string_view name) const {
  for (const auto& [k, v] : lines_) {
    if (ascii::EqualFold(k, name)) {
      return std::string_view(v);
    }
  }
  return std::nullopt;
}

std::vector<std::string_view> HeaderMap::GetAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : lines_) {
    if (ascii::EqualFold(k, name)) {
      out.emplace_back(v);
    }
  }
  return out;
}

std::string_view DetectContentType(std::string_view body) {
  std::string_view rest = body;
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' ||
                           rest.front() == '\r' || rest.front() == '\f')) {
    rest.remove_prefix(1);
  }
  if (ascii::HasPrefixFold(rest, "<!doctype html") || ascii::HasPrefixFold(rest, "<html")) {
    return "text/html; charset=utf-8";
  }
  if (body.find('\0') == std::string_view::npos && validUTF8(body)) {
    return "text/plain; charset=utf-8";
  }
  return "application/octet-stream";
}

Status ResponseStart::Check() {
  WriteHeader(200);
  if (*status_ < 100 || *status_ > 999) {
    return Fail("http: invalid status code " + std::to_string(*status_));
  }
  return {};
}

Status ResponseStart::CheckBody(std::string_view bytes) {
  if (Status valid = Check(); !valid) {
    return valid;
  }
  if (!bytes.empty() && !BodyAllowed(*status_)) {
    return Fail("http: request method or response status code does not allow body");
  }
  return {};
}

void ResponseStart::DefaultContentType(HeaderMap& headers, std::string_view body) const {
  if (!body.empty() && BodyAllowed(Code()) && !headers.Get("Content-Type")) {
    headers.Set("Content-Type", DetectContentType(body.substr(0, std::min(body.size(), SniffBytes))));
  }
}

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

}  // namespace vantrel::http
