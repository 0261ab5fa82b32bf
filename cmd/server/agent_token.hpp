#pragma once

#include <string>

#include "platform/http/router.hpp"

namespace vantrel::server {

// RequireAgentToken is the middleware in front of the report route when the server is started
// with -agent-token-file: a request passes only with the header "Authorization: Bearer TOKEN"
// (scheme in any case) carrying exactly token, compared in constant time. Any other request is
// answered 401 "unauthorized" in the plain-text error form with "WWW-Authenticate: Bearer",
// logged as WARN "Unauthorized stats report" with `agentID` (the query's id) and `remoteAddr`,
// and never reaches the handler, so nothing is stored. The token is never logged. The
// middleware holds no mutable state and may run on many connections at once.
http::Middleware RequireAgentToken(std::string token);

}  // namespace vantrel::server
