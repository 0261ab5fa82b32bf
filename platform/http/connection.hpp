#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/spawn.hpp>

#include "platform/http/router.hpp"
#include "platform/http/server.hpp"

namespace vantrel::http {

// ConnectionStackBytes is the coroutine stack of one connection, on which its handlers run; a
// guard page below it turns an overflow into a crash rather than a corrupted heap.
inline constexpr std::size_t ConnectionStackBytes = 256 * 1024;

// ServeConnection reads requests from one accepted socket and answers each with handler, one
// after another, until the client or the server ends the connection; it returns when the
// connection should be closed (the caller closes it). Malformed requests are answered 400
// (431 for oversized headers, 413 for oversized bodies) before it returns; a client that goes
// away is not reported. A handler that throws is logged as ERROR "Request handler failed" and
// ends the connection. stopping is asked before each request; once it says true no further
// request is read. Each of these refusals is told to refused, when set. It must run on a
// coroutine stack of ConnectionStackBytes.
void ServeConnection(boost::asio::ip::tcp::socket& socket, std::string_view remoteAddr,
                     const Handler& handler, const std::function<bool()>& stopping,
                     const RefusedHook& refused, boost::asio::yield_context yield);

}  // namespace vantrel::http
