#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/http/values.hpp"

// Media types and multipart/form-data bodies, as request forms need them.
namespace vantrel::http {

struct MediaType {
  std::string Type;                                         // lower case: "multipart/form-data"
  std::vector<std::pair<std::string, std::string>> Params;  // names lower case, values unquoted
  bool ParamsValid = true;  // false when a parameter could not be read (Params then partial)

  std::optional<std::string_view> Param(std::string_view name) const;
};

// ParseMediaType reads "type/subtype; name=value; name=\"quoted\"" (also a Content-Disposition
// value such as "form-data; name=x", whose type has no "/"). nullopt when the type is empty or
// not a token.
std::optional<MediaType> ParseMediaType(std::string_view field);

// ParseMultipartForm returns the fields of a multipart/form-data body, in body order. Parts
// with a filename (file uploads) and parts without a form-data name are left out. A body that
// is not well formed is an error as a whole ("multipart: ..."), whatever came before the
// fault. Runs in time linear in the body.
Result<Values> ParseMultipartForm(std::string_view body, std::string_view boundary);
// ParseMultipartForm with a count: every part counts (FieldCount's rules, by its form-data
// name). A body of more parts than count allows is the error "multipart: too many fields",
// found without reading past the first part over the cap; count.Exceeded() then tells it from
// a malformed body.
Result<Values> ParseMultipartForm(std::string_view body, std::string_view boundary, FieldCount& count);

}  // namespace vantrel::http
