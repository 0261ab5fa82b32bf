#include "platform/http/serve_bytes.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include "platform/http/connection.hpp"

namespace vantrel::http {

namespace net = boost::asio;

std::string ServeBytes(std::string_view input, const Handler& handler, std::string_view remoteAddr) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::system_error(errno, std::generic_category(), "socketpair");
  }
  net::io_context ioc(1);
  // The server side is driven through the TCP socket type that ServeConnection takes; a stream
  // socket pair behaves alike for everything it does (read, write, shutdown, close).
  net::ip::tcp::socket server(ioc);
  net::local::stream_protocol::socket client(ioc);
  server.assign(net::ip::tcp::v4(), fds[0]);
  client.assign(net::local::stream_protocol(), fds[1]);

  std::string output;
  const std::string remote(remoteAddr);
  const auto rethrow = [](std::exception_ptr failure) {
    if (failure) {
      std::rethrow_exception(failure);
    }
  };
  net::spawn(ioc, std::allocator_arg, boost::context::protected_fixedsize_stack(ConnectionStackBytes),
             [&](const net::yield_context& yield) {
               ServeConnection(server, remote, handler, [] { return false; }, {}, yield);
               boost::system::error_code ignored;
               server.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
               server.close(ignored);
             },
             rethrow);
  // Writing and reading run side by side, so pipelined answers never wait for the rest of
  // the input to be sent.
  net::spawn(ioc, [&](const net::yield_context& yield) {
    boost::system::error_code ec;
    net::async_write(client, net::buffer(input.data(), input.size()), yield[ec]);
    client.shutdown(net::socket_base::shutdown_send, ec);
  }, rethrow);
  net::spawn(ioc, [&](const net::yield_context& yield) {
    boost::system::error_code ec;
    std::array<char, 16384> chunk;
    while (!ec) {
      output.append(chunk.data(), client.async_read_some(net::buffer(chunk), yield[ec]));
    }
  }, rethrow);
  ioc.run();
  return output;
}

}  // namespace vantrel::http
