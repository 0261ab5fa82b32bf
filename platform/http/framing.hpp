#pragma once

#include <span>
#include <string_view>

namespace vantrel::http {

// Framing checks of a request's header before its body is read (RFC 9112), so that no byte a
// client sends is read as anything other than what the server answers. A request that fails
// one is answered with the returned status and its connection closed; nothing after it runs.
//
// transferEncodings: every Transfer-Encoding field value in order; hosts: every Host value.
// Returns 0 when the request may be served:
//  - Transfer-Encoding absent, or (in HTTP/1.1) exactly "chunked" (any case): as framed by the
//    parser;
//  - 400: any Transfer-Encoding in an HTTP/1.0 request, whatever its codings: HTTP/1.0 has
//    none, so a proxy before the server may have framed the body otherwise (RFC 9112 6.1);
//  - 400: a coding list whose last coding is not "chunked", or that names "chunked" twice;
//  - 501: any other coding before "chunked" ("gzip, chunked"): bodies are not decoded;
//  - 400: an HTTP/1.1 request without Host, any request with several Host lines or with a Host
//    that is neither empty nor a host name, IPv4 address or bracketed IPv6 address with an
//    optional port.
int CheckFraming(unsigned version, std::span<const std::string_view> transferEncodings,
                 std::span<const std::string_view> hosts);

// ValidHost tells whether a Host value is empty or host [ ":" port ].
bool ValidHost(std::string_view host);

}  // namespace vantrel::http
