#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/spawn.hpp>

#include "platform/http/router.hpp"
#include "platform/http/server.hpp"

namespace vantrel::http {

// ConnectionStackBytes is the coroutine stack of one connection, on which its handlers run; a
// guard page below it turns an overflow into a crash rather than a corrupted heap.
inline constexpr std::size_t ConnectionStackBytes = 256 * 1024;

// Phase is what a connection is doing, as the server's connection cap sees it: Idle between
// requests of a keep-alive connection, Headers while a request's headers are incomplete (from
// the accept for a new connection), Busy otherwise.
enum class Phase { Idle, Headers, Busy };

// ServeConnection reads requests from one accepted socket and answers each with handler, one
// after another, until the client or the server ends the connection; it returns when the
// connection should be closed (the caller closes it). Malformed requests are answered 400
// (431 for oversized headers, 413 for oversized bodies) before it returns; a client that goes
// away is not reported. A handler that throws is logged as ERROR "Request handler failed" and
// ends the connection. stopping is asked before each request; once it says true no further
// request is read. It must run on a coroutine stack of ConnectionStackBytes.
//
// The time limits of limits.hpp apply: a connection that exceeds one is shut down (logged at
// DEBUG) and ServeConnection returns. Transfer-Encoding and Host are checked as CheckFraming
// says, request lines and headers are bounded by HeaderBlockBytes (431). phase, if set, is
// called on the connection's thread each time its Phase changes. Each answer the connection
// makes itself (400, 413, 431, 501) is told to refused, when set.
void ServeConnection(boost::asio::ip::tcp::socket& socket, std::string_view remoteAddr,
                     const Handler& handler, const std::function<bool()>& stopping,
                     const RefusedHook& refused, const std::function<void(Phase)>& phase,
                     boost::asio::yield_context yield);
inline void ServeConnection(boost::asio::ip::tcp::socket& socket, std::string_view remoteAddr,
                            const Handler& handler, const std::function<bool()>& stopping,
                            const RefusedHook& refused, boost::asio::yield_context yield) {
  ServeConnection(socket, remoteAddr, handler, stopping, refused, {}, std::move(yield));
}

}  // namespace vantrel::http
