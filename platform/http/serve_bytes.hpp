#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/router.hpp"

namespace vantrel::http {

// ServeBytes serves one connection whose client sends input, ends its side of the connection
// and reads until the server closes; it returns every byte the server wrote. The connection is
// served exactly as the Server serves an accepted one (ServeConnection: Beast's parser, limits,
// keep-alive, 400/413/431 answers, handler faults), over a local socket pair on a private event
// loop on the calling thread, so fuzz targets and tests can feed raw requests to the whole
// stack without a listener. remoteAddr is what handlers see as the peer. A failure of the
// socket pair itself is thrown as std::system_error. Handlers run on the calling thread; calls
// from different threads are independent.
std::string ServeBytes(std::string_view input, const Handler& handler,
                       std::string_view remoteAddr = "192.0.2.1:1234");

// Busy says which of the server's shared turns others hold for the whole connection, so that
// its requests wait for them as they would on a busy server.
struct Busy {
  bool stacks = false;  // every handler stack is lent
  bool bodies = false;  // the room for request bodies is taken
};
std::string ServeBytes(std::string_view input, const Handler& handler, Busy busy,
                       std::string_view remoteAddr = "192.0.2.1:1234");

// ServeWrites is ServeBytes over a socket pair that keeps message boundaries: it returns what
// the server wrote, one element per write, so a test sees how an answer was cut into system
// calls. The input goes in messages of at most 512 bytes, which the server's reads (never
// smaller) take whole.
std::vector<std::string> ServeWrites(std::string_view input, const Handler& handler,
                                     std::string_view remoteAddr = "192.0.2.1:1234");

}  // namespace vantrel::http
