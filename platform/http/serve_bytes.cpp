#include "platform/http/serve_bytes.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/detail/connection.hpp"
#include "platform/http/limits.hpp"

namespace vantrel::http {

namespace net = boost::asio;

namespace {

// serve runs one connection over a socket pair of the given type and returns each read of its
// client: for a stream pair an arbitrary cut of the output, for a message pair one write each.
std::vector<std::string> serve(int type, std::size_t messageBytes, std::string_view input,
                               const Handler& handler, std::string_view remoteAddr, Busy busy = {}) {
  int fds[2];
  if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::system_error(errno, std::generic_category(), "socketpair");
  }
  net::io_context ioc(1);
  // The server side is driven through the TCP socket type that ServeConnection takes; a local
  // socket pair behaves alike for everything it does (read, write, shutdown, close).
  Socket server(ioc);
  net::local::stream_protocol::socket client(ioc);  // sends and receives the same on both kinds
  server.assign(net::ip::tcp::v4(), fds[0]);
  client.assign(net::local::stream_protocol(), fds[1]);

  std::vector<std::string> reads;
  const auto rethrow = [](std::exception_ptr failure) {
    if (failure) {
      std::rethrow_exception(failure);
    }
  };
  const RefusedHook noHook;
  const std::atomic<bool> stopping{false};
  // No stacks of the thread's own: all of them are turns that Busy can hold.
  StackPool stacks(1, 0, 2, HandlerStackBytes);
  Budget bodies(BodyBudgetBytes);
  if (busy.stacks) {
    (void)stacks.Reserve().TryTake(stacks.Reserve().Capacity());
  }
  if (busy.bodies) {
    (void)bodies.TryTake(bodies.Capacity());
  }
  const ConnectionContext context{.handler = handler,
                                  .refused = noHook,
                                  .stacks = stacks,
                                  .bodies = bodies,
                                  .stopping = stopping,
                                  .ended = {}};
  ServeConnection(std::move(server), std::string(remoteAddr), context, 0, std::nullopt);
  // Writing and reading run side by side, so pipelined answers never wait for the rest of
  // the input to be sent.
  net::spawn(
      ioc,
      [&](const net::yield_context& yield) {
        boost::system::error_code ec;
        for (std::string_view rest = input; !rest.empty() && !ec;) {
          const std::size_t n = std::min(rest.size(), messageBytes);
          net::async_write(client, net::buffer(rest.data(), n), yield[ec]);
          rest.remove_prefix(n);
        }
        client.shutdown(net::socket_base::shutdown_send, ec);
      },
      rethrow);
  net::spawn(
      ioc,
      [&](const net::yield_context& yield) {
        boost::system::error_code ec;
        // A message read must hold the largest single write of the server.
        std::vector<char> chunk(type == SOCK_STREAM ? 16384 : 256 * 1024);
        while (true) {
          const std::size_t n = client.async_read_some(net::buffer(chunk), yield[ec]);
          if (ec) {
            break;
          }
          reads.emplace_back(chunk.data(), n);
        }
      },
      rethrow);
  ioc.run();
  return reads;
}

}  // namespace

std::string ServeBytes(std::string_view input, const Handler& handler, std::string_view remoteAddr) {
  return ServeBytes(input, handler, Busy{}, remoteAddr);
}

std::string ServeBytes(std::string_view input, const Handler& handler, Busy busy,
                       std::string_view remoteAddr) {
  std::string output;
  for (const std::string& part : serve(SOCK_STREAM, input.size(), input, handler, remoteAddr, busy)) {
    output += part;
  }
  return output;
}

std::vector<std::string> ServeWrites(std::string_view input, const Handler& handler,
                                     std::string_view remoteAddr) {
  return serve(SOCK_SEQPACKET, 512, input, handler, remoteAddr);
}

}  // namespace vantrel::http
