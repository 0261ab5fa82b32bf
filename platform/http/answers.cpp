/*
 * Writes the small, complete answers that handlers give: an error line, a JSON value, a redirect
 * or the refusal of an oversized form. PlainError, JSON and Redirect share one order: header map,
 * WriteHeader, then the body, if there is one, in a single Write. What Write returns is dropped,
 * as the status is already given by then.
 */
#include "platform/http/answers.hpp"

#include <string>

#include "platform/text/text.hpp"

namespace vantrel::http {

void PlainError(ResponseWriter& w, int status, std::string_view message) {
  HeaderMap& h = w.Headers();
  // A length set earlier for another body would disagree with the message.size() + 1 bytes written
  // here.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  // Keeps a browser from guessing HTML when the message happens to hold markup.
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message).push_back('\n');
  (void)w.Write(body);
}

// The value is copied as it stands, neither checked nor escaped, so the caller must pass complete
// JSON.
void JSON(ResponseWriter& w, std::string_view compactValue) {
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  std::string body;
  body.reserve(compactValue.size() + 1);
  body.append(compactValue).push_back('\n');
  (void)w.Write(body);
}

void Redirect(const Request& r, ResponseWriter& w, std::string_view location, int status) {
  // Encoding comes first because the header and the link both use the result: a CR LF in location
  // becomes %0D%0A and cannot end the header line.
  const std::string target = text::PercentEncode(location, text::LocationBytes);
  HeaderMap& h = w.Headers();
  h.Set("Location", target);
  const bool get = r.Method() == "GET";
  if (get || r.Method() == "HEAD") {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  if (get) {
    std::string body = "<a href=\"";
    // Percent-encoding leaves characters such as & and the double quote alone, so the attribute
    // needs its own escaping: a&b becomes a&amp;b.
    text::AppendHTMLEscaped(body, target);
    body.append("\">").append(StatusText(status)).append("</a>.\n\n");
    (void)w.Write(body);
  }
}

const Values* FormOrRefuse(const Request& r, ResponseWriter& w, std::string_view uncounted) {
  const Values* form = r.Form(uncounted);
  // Any non-null form goes back with w untouched.
  if (!form) {
    PlainError(w, 400, "too many form fields");
  }
  return form;
}

// The views point at string literals and never expire. A code without a case, such as 418, gives
// an empty view.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

}  // namespace vantrel::http
