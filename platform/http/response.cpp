/*
 * Keeps response headers as an ordered list of lines, checks that a status and its body go
 * together, and derives a Content-Type from the start of a body. CheckBody goes through Check,
 * which settles the status first, and DefaultContentType only fills in a header the handler left
 * out.
 */
#include "platform/http/response.hpp"

#include <algorithm>
#include <string>

#include "platform/text/text.hpp"

namespace vantrel::http {
void HeaderMap::Set(std::string_view name, std::string_view value) {
  // Removing first and adding at the end means that a replaced header moves behind the other
  // lines.
  Del(name);
  Add(name, value);
}

void HeaderMap::Add(std::string_view name, std::string_view value) {
  lines_.emplace_back(std::string(name), std::string(value));
}

void HeaderMap::Del(std::string_view name) {
  std::erase_if(lines_, [name](const auto& line) { return text::EqualFold(line.first, name); });
}

std::optional<std::string_view> HeaderMap::Get(std::string_view name) const {
  for (const auto& [k, v] : lines_) {
    if (text::EqualFold(k, name)) {
      // The view points into lines_, so it must not be used after the map changes.
      return std::string_view(v);
    }
  }
  return std::nullopt;
}

std::vector<std::string_view> HeaderMap::GetAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : lines_) {
    if (text::EqualFold(k, name)) {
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
  if (text::HasPrefixFold(rest, "<!doctype html") || text::HasPrefixFold(rest, "<html")) {
    return "text/html; charset=utf-8";
  }
  if (body.find('\0') == std::string_view::npos && text::ValidUTF8Prefix(body)) {
    return "text/plain; charset=utf-8";
  }
  return "application/octet-stream";
}

Status ResponseStart::Check() {
  // This has no effect when a status is already set. Otherwise it sets 200, so the reads of
  // *status_ below always find a value.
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
  // An empty write passes even under 204 or 304.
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
