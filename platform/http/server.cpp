#include "platform/http/server.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/http/address.hpp"
#include "platform/http/connection.hpp"
#include "platform/log/log.hpp"

namespace vantrel::http {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

std::string formatEndpoint(const tcp::endpoint& endpoint) {
  net::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(endpoint.port());
}

// resolvePort reads a port number or a service name.
Result<unsigned short> resolvePort(const std::string& port) {
  if (port.empty()) {
    return 0;
  }
  if (std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || value > 65535) {
      return Fail("invalid port");
    }
    return static_cast<unsigned short>(value);
  }
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  if (::getservbyname_r(port.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) != 0 || !found) {
    return Fail("unknown port");
  }
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

struct Candidate {
  tcp::endpoint endpoint;
  bool dualStack = false;
};

Result<std::vector<Candidate>> resolve(net::io_context& ioc, const HostPort& hp) {
  auto port = resolvePort(hp.Port);
  if (!port) {
    return Fail(port.error());
  }
  if (hp.Host.empty()) {
    return std::vector<Candidate>{{tcp::endpoint(net::ip::address_v6::any(), *port), true},
                                  {tcp::endpoint(net::ip::address_v4::any(), *port), false}};
  }
  boost::system::error_code ec;
  const net::ip::address literal = net::ip::make_address(hp.Host, ec);
  if (!ec) {
    return std::vector<Candidate>{{tcp::endpoint(literal, *port), false}};
  }
  tcp::resolver resolver(ioc);
  const auto results = resolver.resolve(hp.Host, "", tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return Fail("lookup " + hp.Host + ": " + (ec ? ec.message() : "no such host"));
  }
  std::vector<Candidate> candidates;
  for (const auto& entry : results) {
    candidates.push_back({tcp::endpoint(entry.endpoint().address(), *port), false});
  }
  // A name such as "localhost" listens on its IPv4 address when it has one, where clients that
  // were given the name look first.
  std::ranges::stable_partition(candidates, [](const Candidate& c) { return c.endpoint.address().is_v4(); });
  return candidates;
}

Result<tcp::acceptor> listen(net::io_context& ioc, const std::string& addr) {
  const auto context = "listen tcp " + addr;
  auto hp = SplitHostPort(addr);
  if (!hp) {
    return Fail(hp.error().Wrap(context));
  }
  auto candidates = resolve(ioc, *hp);
  if (!candidates) {
    return Fail(candidates.error().Wrap(context));
  }
  std::optional<vantrel::Error> first;
  for (const Candidate& candidate : *candidates) {
    tcp::acceptor acceptor(ioc);
    boost::system::error_code ec;
    std::string_view step = "socket";
    acceptor.open(candidate.endpoint.protocol(), ec);
    if (!ec) {
      acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec && candidate.dualStack) {
      acceptor.set_option(net::ip::v6_only(false), ec);
    }
    if (!ec) {
      step = "bind";
      acceptor.bind(candidate.endpoint, ec);
    }
    if (!ec) {
      step = "listen";
      acceptor.listen(net::socket_base::max_listen_connections, ec);
    }
    if (!ec) {
      return acceptor;
    }
    if (!first) {
      first = vantrel::Error(context + ": " + std::string(step) + ": " + ec.message());
    }
  }
  return Fail(*first);
}

// Accept failures that say the process is short of a resource pass; accepting resumes after a
// pause instead of spinning or giving up.
bool temporary(const boost::system::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec == net::error::connection_aborted ||
         ec == net::error::interrupted || ec == net::error::try_again;
}

class ServerImpl final : public Server {
 public:
  ServerImpl(std::string addr, Handler handler, Options options)
      : addr_(std::move(addr)),
        handler_(std::move(handler)),
        threads_(options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency())) {
    for (unsigned i = 0; i < threads_; ++i) {
      iocs_.push_back(std::make_unique<net::io_context>(1));
    }
  }

  // The destructor waits for handlers still running, then lets every coroutine see its
  // shut-down socket and return, so none is left suspended when the io_context goes.
  ~ServerImpl() override {
    Close();
    for (std::thread& worker : workers_) {
      worker.join();
    }
    if (acceptor_) {
      boost::system::error_code ignored;
      acceptor_->close(ignored);
    }
    for (const auto& ioc : iocs_) {
      ioc->restart();
      runWorker(*ioc);
    }
  }

  Status ListenAndServe() override;
  void Close() override { end(vantrel::Error("http: Server closed", vantrel::Error::Kind::ServerClosed)); }
  unsigned short Port() const override { return port_.load(); }

 private:
  void acceptLoop(const net::yield_context& yield);
  void startConnection(tcp::socket socket);
  std::optional<std::uint64_t> track(int fd);
  void untrack(std::uint64_t id);
  // end stops serving for the given reason (the first reason wins): the listener stops
  // accepting, every connection is shut down and the io_context stops.
  void end(vantrel::Error why);
  void runWorker(net::io_context& ioc);

  const std::string addr_;
  const Handler handler_;
  const unsigned threads_;
  std::atomic<unsigned short> port_{0};
  std::atomic<bool> stopping_{false};

  std::mutex mu_;  // guards the members down to conns_
  std::condition_variable ended_;
  std::optional<vantrel::Error> endReason_;
  bool started_ = false;
  int listenFD_ = -1;
  std::uint64_t nextID_ = 0;
  std::unordered_map<std::uint64_t, int> conns_;  // live connection sockets by id

  // One io_context per worker thread, each connection on one of them for its whole life:
  // a request never waits for another thread to pick it up, and no connection needs a strand.
  std::vector<std::unique_ptr<net::io_context>> iocs_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> busy_;  // guarded by mu_
  unsigned nextIoc_ = 0;  // used by the accept loop only
  std::optional<tcp::acceptor> acceptor_;
  std::vector<std::thread> workers_;
};

Status ServerImpl::ListenAndServe() {
  {
    std::lock_guard lock(mu_);
    if (endReason_) {
      return Fail(*endReason_);
    }
    if (started_) {
      return Fail("http: ListenAndServe called twice");
    }
    started_ = true;
  }
  auto acceptor = listen(*iocs_[0], addr_);
  if (!acceptor) {
    return Fail(acceptor.error());
  }
  {
    std::lock_guard lock(mu_);
    if (endReason_) {
      return Fail(*endReason_);
    }
    port_ = acceptor->local_endpoint().port();
    listenFD_ = acceptor->native_handle();
    acceptor_.emplace(std::move(*acceptor));
    for (const auto& ioc : iocs_) {
      busy_.push_back(net::make_work_guard(*ioc));
    }
  }
  net::spawn(
      iocs_[0]->get_executor(), [this](const net::yield_context& yield) { acceptLoop(yield); },
      [](std::exception_ptr failure) {
        if (failure) {
          std::rethrow_exception(failure);  // caught and logged by runWorker
        }
      });
  for (const auto& ioc : iocs_) {
    workers_.emplace_back([this, &ioc = *ioc] { runWorker(ioc); });
  }
  std::unique_lock lock(mu_);
  ended_.wait(lock, [this] { return endReason_.has_value(); });
  return Fail(*endReason_);
}

void ServerImpl::runWorker(net::io_context& ioc) {
  while (true) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      log::Error("HTTP server task failed", {{"error", e.what()}});
    } catch (...) {
      log::Error("HTTP server task failed", {{"error", "unknown exception"}});
    }
  }
}

void ServerImpl::acceptLoop(const net::yield_context& yield) {
  net::steady_timer pause(*iocs_[0]);
  auto delay = std::chrono::milliseconds(5);
  while (!stopping_) {
    boost::system::error_code ec;
    net::io_context& home = *iocs_[nextIoc_++ % iocs_.size()];
    tcp::socket socket(acceptor_->async_accept(home, yield[ec]));
    if (!ec) {
      delay = std::chrono::milliseconds(5);
      startConnection(std::move(socket));
      continue;
    }
    if (stopping_ || ec == net::error::operation_aborted) {
      return;
    }
    if (!temporary(ec)) {
      end(vantrel::Error("accept tcp " + addr_ + ": " + ec.message()));
      return;
    }
    pause.expires_after(delay);
    pause.async_wait(yield[ec]);
    delay = std::min(delay * 2, std::chrono::milliseconds(1000));
  }
}

void ServerImpl::startConnection(tcp::socket socket) {
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) {
    return;  // gone already; the socket closes on return
  }
  // A small last write (a chunk terminator, a short page) must not wait for the client's
  // delayed ACK of the previous one.
  socket.set_option(tcp::no_delay(true), ec);
  const auto id = track(socket.native_handle());
  if (!id) {
    return;
  }
  const auto executor = socket.get_executor();
  net::spawn(
      executor, std::allocator_arg, boost::context::protected_fixedsize_stack(ConnectionStackBytes),
      [this, id = *id, remote = formatEndpoint(peer), socket = std::move(socket)](
          const net::yield_context& yield) mutable {
        // Untracked before it is closed, so Close never shuts down a descriptor number that
        // a newer socket has taken over.
        struct Release {
          ServerImpl& server;
          std::uint64_t id;
          tcp::socket& socket;
          ~Release() {
            server.untrack(id);
            boost::system::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
          }
        } release{*this, id, socket};
        ServeConnection(socket, remote, handler_, [this] { return stopping_.load(); }, yield);
      },
      [](std::exception_ptr failure) {
        if (failure) {
          std::rethrow_exception(failure);  // caught and logged by runWorker
        }
      });
}

std::optional<std::uint64_t> ServerImpl::track(int fd) {
  std::lock_guard lock(mu_);
  if (endReason_) {
    return std::nullopt;
  }
  const std::uint64_t id = nextID_++;
  conns_.emplace(id, fd);
  return id;
}

void ServerImpl::untrack(std::uint64_t id) {
  std::lock_guard lock(mu_);
  conns_.erase(id);
}

void ServerImpl::end(vantrel::Error why) {
  std::lock_guard lock(mu_);
  if (endReason_) {
    return;
  }
  endReason_ = std::move(why);
  stopping_ = true;
  // Sockets are shut down, not closed: their owners close them, and a closed descriptor
  // number could already belong to someone else.
  if (listenFD_ >= 0) {
    ::shutdown(listenFD_, SHUT_RDWR);
  }
  for (const auto& [id, fd] : conns_) {
    ::shutdown(fd, SHUT_RDWR);
  }
  busy_.clear();
  for (const auto& ioc : iocs_) {
    ioc->stop();
  }
  ended_.notify_all();
}

}  // namespace

std::unique_ptr<Server> Server::New(std::string addr, Handler handler, Options options) {
  return std::make_unique<ServerImpl>(std::move(addr), std::move(handler), options);
}

}  // namespace vantrel::http
