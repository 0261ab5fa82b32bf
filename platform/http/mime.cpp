/*
 * Reads media types with their parameters, and multipart form bodies built on them. The take
 * helpers each consume a prefix of the view they are given, so a parser advances by calling them
 * in turn. ParseMultipartForm finds the opening boundary, then loops over the parts: boundary
 * line, headers, count, content. It runs each Content-Disposition value through ParseMediaType to
 * learn the field name and whether the part is a file.
 */
#include "platform/http/mime.hpp"

#include "platform/http/ascii.hpp"
#include "platform/text/text.hpp"

namespace vantrel::http {
namespace {

// The token may be empty, with s left as it was; callers test for that to detect a missing name or
// value.
std::string_view takeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && ascii::IsTokenChar(s[n])) {
    ++n;
  }
  const std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// takeQuoted reads a quoted-string (s starts at the opening quote) with backslash escapes.
std::optional<std::string> takeQuoted(std::string_view& s) {
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // The escaped byte is stored without its backslash and is not tested as a closing quote, so
    // "a\"b" in quotes yields a"b.
    if (s[i] == '\\' && i + 1 < s.size()) {
      ++i;
    }
    out.push_back(s[i]);
  }
  return std::nullopt;
}

// takeLine returns the text up to the next CRLF and moves s past it; nullopt without one.
std::optional<std::string_view> takeLine(std::string_view& s) {
  const std::size_t end = s.find("\r\n");
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view line = s.substr(0, end);
  s.remove_prefix(end + 2);
  return line;
}

}  // namespace

// Returns the first parameter of that name when it is repeated. The view points into Params, so it
// lasts no longer than this MediaType stays unchanged.
std::optional<std::string_view> MediaType::Param(std::string_view name) const {
  for (const auto& [k, v] : Params) {
    if (text::EqualFold(k, name)) {
      return v;
    }
  }
  return std::nullopt;
}

std::optional<MediaType> ParseMediaType(std::string_view field) {
  const std::size_t semi = field.find(';');
  const std::string_view type = text::TrimSpaceTab(field.substr(0, semi));
  const std::size_t slash = type.find('/');
  // Without a slash the whole text must be one token; with one, both halves must be. A second
  // slash fails, as "/" is no token character.
  const bool tokens = slash == std::string_view::npos
                          ? ascii::IsToken(type)
                          : ascii::IsToken(type.substr(0, slash)) && ascii::IsToken(type.substr(slash + 1));
  if (!tokens) {
    return std::nullopt;
  }
  MediaType media;
  media.Type = text::Lower(type);
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : field.substr(semi);
  while (true) {
    rest = text::TrimLeftSpaceTab(rest);
    if (rest.empty()) {
      break;
    }
    if (rest.front() != ';') {
      // Parameters read so far are kept and only the flag reports the fault, so callers that
      // depend on the parameters have to check ParamsValid.
      media.ParamsValid = false;
      break;
    }
    rest.remove_prefix(1);
    rest = text::TrimLeftSpaceTab(rest);
    if (rest.empty()) {
      break;  // a trailing ";" is tolerated
    }
    const std::string_view name = takeToken(rest);
    // No space is accepted around "=": for "name =x" the token ends at the space, which is not
    // "=", and the parameters are marked invalid.
    if (name.empty() || rest.empty() || rest.front() != '=') {
      media.ParamsValid = false;
      break;
    }
    rest.remove_prefix(1);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      auto quoted = takeQuoted(rest);
      if (!quoted) {
        media.ParamsValid = false;
        break;
      }
      value = std::move(*quoted);
    } else {
      const std::string_view token = takeToken(rest);
      // An unquoted value cannot be empty, whereas a quoted one can.
      if (token.empty()) {
        media.ParamsValid = false;
        break;
      }
      value = token;
    }
    media.Params.emplace_back(text::Lower(name), std::move(value));
  }
  return media;
}

Result<Values> ParseMultipartForm(std::string_view body, std::string_view boundary) {
  FieldCount unlimited = FieldCount::Unlimited();
  return ParseMultipartForm(body, boundary, unlimited);
}

Result<Values> ParseMultipartForm(std::string_view body, std::string_view boundary, FieldCount& count) {
  if (boundary.empty()) {
    return Fail("multipart: no boundary");
  }
  const std::string dash = "--" + std::string(boundary);
  const std::string delimiter = "\r\n" + dash;

  // The first boundary may follow a preamble; it starts the body or a line.
  std::size_t at = body.starts_with(dash) ? 0 : body.find(delimiter);
  if (at == std::string_view::npos) {
    return Fail("multipart: no opening boundary");
  }
  // An offset of 0 alone does not tell the two forms apart, since the body may also begin with the
  // CRLF of delimiter. With boundary "x", a body starting "--x" loses 3 bytes, one starting CRLF
  // "--x" loses 5, and "hi" CRLF "--x" loses 2 + 5.
  body.remove_prefix(at + (at == 0 && body.starts_with(dash) ? dash.size() : delimiter.size()));

  Values fields;
  while (true) {
    if (body.starts_with("--")) {
      break;  // the closing boundary; an epilogue after it is ignored
    }
    auto boundaryRest = takeLine(body);  // transport padding after the boundary
    // Also catches a longer line that merely begins with the boundary: for boundary "x", "--xy"
    // leaves "y" here and fails the body.
    if (!boundaryRest || !text::TrimSpaceTab(*boundaryRest).empty()) {
      return Fail("multipart: malformed boundary line");
    }

    std::optional<std::string> name;
    bool isFile = false;
    while (true) {
      auto line = takeLine(body);
      if (!line) {
        return Fail("multipart: part headers not ended");
      }
      if (line->empty()) {
        break;
      }
      const std::size_t colon = line->find(':');
      if (colon == std::string_view::npos) {
        return Fail("multipart: part header without a colon");
      }
      if (!text::EqualFold(text::TrimSpaceTab(line->substr(0, colon)), "Content-Disposition")) {
        continue;
      }
      auto disposition = ParseMediaType(line->substr(colon + 1));
      // An unreadable disposition does not fail the body; unless another one names the part, it
      // stays nameless and is dropped below.
      if (!disposition || !disposition->ParamsValid) {
        continue;
      }
      isFile = disposition->Param("filename").has_value() || disposition->Param("filename*").has_value();
      auto fieldName = disposition->Param("name");
      if (disposition->Type == "form-data" && fieldName && !fieldName->empty()) {
        name = std::string(*fieldName);
      }
    }

    // Every part counts, files and parts without a name too, before its content is looked for.
    if (!count.Take(name.value_or(""))) {
      return Fail("multipart: too many fields");
    }
    const std::size_t end = body.find(delimiter);
    if (end == std::string_view::npos) {
      return Fail("multipart: part not closed by a boundary");
    }
    // Left-out parts still have to be closed by a boundary, because the search above comes first.
    if (name && !isFile) {
      fields.Add(*name, body.substr(0, end));
    }
    // Removing the delimiter leaves body just after the boundary, the position the top of the loop
    // expects.
    body.remove_prefix(end + delimiter.size());
  }
  return fields;
}

}  // namespace vantrel::http
