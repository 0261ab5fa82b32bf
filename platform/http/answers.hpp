#pragma once

#include <string_view>

#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace vantrel::http {

// The answer forms shared by every handler.

// PlainError: Content-Length removed, Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", the status, then message and one line feed.
void PlainError(ResponseWriter& w, int status, std::string_view message);

// JSON: status 200, Content-Type "application/json", the compact value and one line feed.
void JSON(ResponseWriter& w, std::string_view compactValue);

// Redirect: status (303 for every caller here) with Location. For GET and HEAD the answer also
// carries Content-Type "text/html; charset=utf-8"; for GET its body is
// <a href="LOCATION">See Other</a>.\n\n with LOCATION HTML-escaped. Other methods get no body.
void Redirect(const Request& r, ResponseWriter& w, std::string_view location, int status = 303);

// FormOrRefuse is r.Form(uncounted) for a handler: when the form holds more than
// MaxFormFields fields it answers 400 "too many form fields" (PlainError) and returns nullptr,
// and the handler, having changed nothing, only returns.
const Values* FormOrRefuse(const Request& r, ResponseWriter& w, std::string_view uncounted = {});

// StatusText is the reason phrase of a status code ("See Other").
std::string_view StatusText(int status);

}  // namespace vantrel::http
