// Form bodies and query strings: ParseQuery, Unescape, and Request::Form over URL-encoded and
// multipart bodies.
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz.hpp"
#include "platform/http/mime.hpp"
#include "platform/http/request.hpp"
#include "platform/http/values.hpp"
#include "platform/text/text.hpp"

using namespace vantrel;
using fuzz::Require;

namespace {

std::string escape(std::string_view in) { return text::PercentEncode(in, text::UnreservedBytes); }

std::size_t nonEmptyPairs(std::string_view raw) {
  std::size_t n = 0;
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    n += amp != 0;
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::Bytes(data, size);

  // Whatever decodes, encoded again and decoded once more, gives the same pairs.
  const http::Values parsed = http::ParseQuery(in);
  std::string reencoded;
  for (const auto& [k, v] : parsed.Pairs()) {
    reencoded += (reencoded.empty() ? "" : "&") + escape(k) + "=" + escape(v);
  }
  Require(http::ParseQuery(reencoded).Pairs() == parsed.Pairs(), "query pairs survive re-encoding");

  if (const std::optional<std::string> unescaped = http::Unescape(in, false)) {
    Require(http::Unescape(escape(*unescaped), false) == unescaped, "unescape inverts escape");
  }

  // The same bytes as a request: query, content type and body from the input.
  auto [head, body] = fuzz::Split(in, "\n");
  auto [query, contentType] = fuzz::Split(head, " ");
  for (const std::string_view type : {contentType, std::string_view("application/x-www-form-urlencoded"),
                                      std::string_view("multipart/form-data; boundary=b")}) {
    auto r = http::NewRequest("POST", "/f?" + std::string(query), {{"Content-Type", std::string(type)}},
                              std::string(body));
    const http::Values* form = r.Form();
    if (type == "application/x-www-form-urlencoded") {
      // Refused exactly when body and query hold more non-empty pairs than the cap.
      Require((form == nullptr) == (nonEmptyPairs(body) + nonEmptyPairs(query) > http::MaxFormFields),
              "a form is refused only over the field cap");
    }
    if (form == nullptr) {
      continue;
    }
    for (const auto& [k, v] : r.Query().Pairs()) {
      Require(form->Has(k), "query fields are part of the form");
    }
    if (type.starts_with("multipart/")) {
      // A multipart body gives all of its fields or, malformed, none.
      const Result<http::Values> parts = http::ParseMultipartForm(body, "b");
      const std::size_t fromBody = parts ? parts->Size() : 0;
      Require(form->Size() == fromBody + r.Query().Size(),
              "a multipart body's fields come whole or not at all");
    }
    form->Each("agent_ids", [](std::string_view) {});
  }
  return 0;
}
