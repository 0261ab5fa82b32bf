/*
 * Builds a Request from its received parts and answers lookups on it. NewRequest splits the target
 * and decodes the path at once, while the query and the form are parsed on first use and kept.
 * Form merges the body's fields with the query's under one shared count. Header names are matched
 * without regard to case; cookie and path value names must match exactly.
 */
#include "platform/http/request.hpp"

#include "platform/http/ascii.hpp"
#include "platform/http/mime.hpp"
#include "platform/text/text.hpp"

namespace vantrel::http {
namespace {

// splitTarget strips the "scheme://authority" of an absolute-form target and returns the path
// and query as received ("*" and authority-form targets stay as they are).
std::pair<std::string_view, std::string_view> splitTarget(std::string_view target) {
  const std::size_t scheme = target.find("://");
  if (!target.starts_with('/') && scheme != std::string_view::npos && target.find_first_of("/?") > scheme) {
    target.remove_prefix(scheme + 3);
    const std::size_t pathStart = target.find_first_of("/?");
    target = pathStart == std::string_view::npos ? std::string_view{} : target.substr(pathStart);
    if (target.empty() || target.front() == '?') {
      // An absolute-form target with an empty path names "/".
      const std::size_t q = target.find('?');
      return {"/", q == std::string_view::npos ? std::string_view{} : target.substr(q + 1)};
    }
  }
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) {
    return {target, {}};
  }
  return {target.substr(0, q), target.substr(q + 1)};
}

bool isCookieValueByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  // cookie-octet, plus the space and comma that browsers send inside values.
  return b >= 0x20 && b <= 0x7e && b != '"' && b != ';' && b != '\\';
}

bool hasFormBody(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

}  // namespace

Request NewRequest(std::string method, std::string target, std::vector<Request::Header> headers,
                   std::string body, std::string remoteAddr) {
  Request r;
  r.method_ = std::move(method);
  r.target_ = std::move(target);
  // The split yields views into r.target_, so it must follow the move above; target itself no
  // longer holds the text.
  const auto [rawPath, rawQuery] = splitTarget(r.target_);
  r.rawPath_ = rawPath;
  r.rawQuery_ = rawQuery;
  if (std::optional<std::string> path = Unescape(r.rawPath_, false)) {
    r.path_ = std::move(*path);
  } else {
    // When an escape cannot be decoded, path_ carries the raw text and pathValid_ is what tells
    // the two cases apart.
    r.path_ = r.rawPath_;
    r.pathValid_ = false;
  }
  r.headers_ = std::move(headers);
  r.body_ = std::move(body);
  r.remoteAddr_ = std::move(remoteAddr);
  return r;
}

std::optional<std::string_view> Request::HeaderValue(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (text::EqualFold(k, name)) {
      return std::string_view(v);
    }
  }
  return std::nullopt;
}

const Values& Request::Query() const {
  if (!query_) {
    query_ = ParseQuery(rawQuery_);
  }
  return *query_;
}

// Returns null when the fields exceed the count, and every later call repeats that first outcome.
// Only the first call's uncounted has an effect, since later ones return before it is used.
const Values* Request::Form(std::string_view uncounted) const {
  if (formRead_) {
    return form_ ? &*form_ : nullptr;
  }
  // Set before parsing, so a call that gives up early leaves form_ empty and is not tried again.
  formRead_ = true;
  FieldCount count(uncounted);
  Values form;
  const auto contentType = HeaderValue("Content-Type");
  if (hasFormBody(method_) && contentType) {
    if (const auto media = ParseMediaType(*contentType)) {
      if (media->Type == "application/x-www-form-urlencoded") {
        if (!AppendQuery(form, body_, count)) {
          return nullptr;
        }
      } else if (media->Type == "multipart/form-data" && media->ParamsValid) {
        // A malformed body gives no fields at all, not even those before the fault, and no
        // answer of its own: the handler sees the query's fields alone.
        Result<Values> fields = ParseMultipartForm(body_, media->Param("boundary").value_or(""), count);
        if (count.Exceeded()) {
          return nullptr;
        }
        if (fields) {
          form = std::move(*fields);
        }
      }
    }
  }
  // Comes after the body because the multipart branch replaces form as a whole and would discard
  // query fields added earlier. The same count carries on, so body and query share one cap.
  if (!AppendQuery(form, rawQuery_, count)) {
    return nullptr;
  }
  form_ = std::move(form);
  return &*form_;
}

// Searches every Cookie header in order and returns the first valid match. A pair with a bad name
// or value is skipped, so a later valid one of the same name can still be found.
std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& [k, header] : headers_) {
    if (!text::EqualFold(k, "Cookie")) {
      continue;
    }
    std::string_view rest = header;
    while (!rest.empty()) {
      const std::size_t semi = rest.find(';');
      const std::string_view part = text::TrimSpaceTab(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      const std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        continue;
      }
      const std::string_view cookieName = part.substr(0, eq);
      std::string_view value = part.substr(eq + 1);
      // The size test matters for a value that is a single quote, where front and back are the
      // same byte: it is left alone and then refused by isCookieValueByte rather than read as
      // empty.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool valid = ascii::IsToken(cookieName);
      for (char c : value) {
        valid = valid && isCookieValueByte(c);
      }
      if (valid && cookieName == name) {
        return std::string(value);
      }
    }
  }
  return std::nullopt;
}

// An unknown name and a value that is empty both give an empty view.
std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues_) {
    if (k == name) {
      return v;
    }
  }
  return {};
}

std::string Request::UnescapedPathValue(std::string_view name) const {
  const std::string_view value = PathValue(name);
  // Decoding depends on the flag because a second pass would change the value: "%2541" decodes to
  // "%41", and that again to "A". A value that fails to decode is returned as stored.
  if (rawPathMatched_) {
    if (std::optional<std::string> decoded = Unescape(value, false)) return std::move(*decoded);
  }
  return std::string(value);
}

// Replaces the value of a name already present, which keeps names unique and lets PathValue stop
// at its first match.
void Request::SetPathValue(std::string name, std::string value) {
  for (auto& [k, v] : pathValues_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  pathValues_.emplace_back(std::move(name), std::move(value));
}

}  // namespace vantrel::http
