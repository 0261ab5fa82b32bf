#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/values.hpp"

namespace vantrel::http {

// Request is one HTTP request as handlers see it. The server builds it from the parsed message;
// tests build it with NewRequest. Its texts stay valid for the duration of the handler call.
class Request {
 public:
  using Header = std::pair<std::string, std::string>;

  // Method as sent, case preserved ("GET", "POST", "PURGE").
  std::string_view Method() const { return method_; }
  // Target as received: "/api/report?id=a".
  std::string_view Target() const { return target_; }
  // RawPath is the path part of the target as received (escapes intact).
  std::string_view RawPath() const { return rawPath_; }
  // Path is the percent-decoded path.
  std::string_view Path() const { return path_; }
  // RawQuery is the text after "?", without it.
  std::string_view RawQuery() const { return rawQuery_; }
  // RemoteAddr is the peer's address and port: "127.0.0.1:41234", "[::1]:41234".
  std::string_view RemoteAddr() const { return remoteAddr_; }
  std::string_view Body() const { return body_; }

  // HeaderValue returns the first value of a header (name compared case-insensitively).
  std::optional<std::string_view> HeaderValue(std::string_view name) const;
  const std::vector<Header>& Headers() const { return headers_; }

  // Query is the decoded query string (ParseQuery rules).
  const Values& Query() const;
  // Form is the decoded form: for POST, PUT and PATCH the body's fields (URL-encoded or
  // multipart/form-data), then the query's fields. Fields that cannot be decoded are missing.
  // nullptr when body and query together hold more than MaxFormFields fields (FieldCount's
  // rules, fields named uncounted not counted): reading stops there. Read once per request;
  // the first call's uncounted decides, later calls get the same answer whatever they pass.
  // Handlers read it through FormOrRefuse (answers.hpp), which answers the refusal.
  const Values* Form(std::string_view uncounted = {}) const;

  // Cookie returns the value of the first valid cookie of that name in the Cookie headers.
  std::optional<std::string> Cookie(std::string_view name) const;

  // PathValid is false when the path held a broken percent-escape.
  bool PathValid() const { return pathValid_; }

  // PathValue is the text a route parameter "{name}" matched, or empty. It is still escaped
  // when the router matched the path as received (RawPathMatched).
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);
  // UnescapedPathValue is PathValue decoded exactly once when the raw path was matched, and as
  // it stands when the decoded path was (it is decoded already). A value with a broken escape
  // can only come from a raw match and is returned as it stands.
  std::string UnescapedPathValue(std::string_view name) const;
  // RawPathMatched is set by the router: true when it matched RawPath rather than Path.
  bool RawPathMatched() const { return rawPathMatched_; }
  void SetRawPathMatched(bool raw) { rawPathMatched_ = raw; }

 private:
  friend Request NewRequest(std::string method, std::string target, std::vector<Header> headers,
                            std::string body, std::string remoteAddr);

  std::string method_;
  std::string target_;
  std::string rawPath_;
  std::string path_;
  std::string rawQuery_;
  std::string remoteAddr_;
  std::vector<Header> headers_;
  std::string body_;
  std::vector<std::pair<std::string, std::string>> pathValues_;
  bool pathValid_ = true;
  bool rawPathMatched_ = false;
  mutable std::optional<Values> query_;
  mutable std::optional<Values> form_;
  mutable bool formRead_ = false;  // form_ stays empty when the form was over the cap
};

// NewRequest builds a request from its parts; the target may be origin-form ("/a?b") or
// absolute-form ("http://host/a?b"). A path with a broken percent-escape leaves Path() equal
// to RawPath() and PathValid() false.
Request NewRequest(std::string method, std::string target, std::vector<Request::Header> headers = {},
                   std::string body = {}, std::string remoteAddr = "192.0.2.1:1234");

}  // namespace vantrel::http
