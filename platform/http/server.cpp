#include "platform/http/server.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/http/address.hpp"
#include "platform/http/detail/budget.hpp"
#include "platform/http/detail/conn_table.hpp"
#include "platform/http/detail/connection.hpp"
#include "platform/http/detail/op_memory.hpp"
#include "platform/http/detail/stack_pool.hpp"
#include "platform/http/limits.hpp"
#include "platform/log/flood.hpp"
#include "platform/log/log.hpp"
#include "platform/sync/mutex.hpp"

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
  std::optional<Error> first;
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
      acceptor.non_blocking(true, ec);  // the accept loop accepts once the listener is readable
    }
    if (!ec) {
      return acceptor;
    }
    if (!first) {
      first = Error(context + ": " + std::string(step) + ": " + ec.message());
    }
  }
  return Fail(*first);
}

// Only a listener that is itself broken ends accepting. Every other failure (the process short
// of descriptors or memory, a connection that failed before it was taken, a firewall's refusal)
// concerns one connection: accepting resumes after a pause instead of spinning or giving up.
bool listenerBroken(const boost::system::error_code& ec) {
  return ec == net::error::bad_descriptor || ec == net::error::invalid_argument ||
         ec == net::error::not_socket || ec == net::error::operation_not_supported;
}

using Clock = std::chrono::steady_clock;

// How often ListenAndServe's thread looks whether the accept loop still runs (accepting_).
constexpr std::chrono::seconds AcceptLoopCheck{1};

// The long-answer threads' niceness: a thread at 10 weighs a tenth of one at 0, so where cores
// are short the request threads get most of them, and pages still get what the request threads
// leave, which on a monitor is nearly everything. (How soon a woken request thread runs is the
// time slices' doing, below.)
constexpr int LongAnswerNice = 10;

// A request thread asks the kernel for short time slices (sched_runtime, which Linux reads as
// an ordinary thread's slice since 6.12): woken for a report, it then takes its core from a
// thread in the middle of a longer slice, a page or another program, instead of waiting for
// that slice to end. Where the kernel refuses or ignores it, the thread keeps the default.
constexpr std::chrono::microseconds RequestThreadSlice{100};

void askShortSlices() {
  // The kernel's struct sched_attr (its first version), which glibc does not declare and whose
  // own header clashes with <sched.h>.
  struct {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;
    std::uint64_t deadline;
    std::uint64_t period;
  } attr{};
  static_assert(sizeof attr == 48);
  attr.size = sizeof attr;
  attr.policy = SCHED_OTHER;
  attr.runtime = static_cast<std::uint64_t>(std::chrono::nanoseconds(RequestThreadSlice).count());
  (void)::syscall(SYS_sched_setattr, 0, &attr, 0U);
}

class ServerImpl final : public Server {
 public:
  ServerImpl(std::string addr, Handler handler, Options options)
      : addr_(std::move(addr)),
        handler_(std::move(handler)),
        refused_(std::move(options.refused)),
        threads_(options.threads != 0 ? options.threads : cores()),
        longThreads_(!options.longAnswer              ? 0
                     : options.longAnswerThreads != 0 ? options.longAnswerThreads
                                                      : cores()),
        table_(threads_),
        stacks_(threads_ + longThreads_, HandlerStacksPerThread, HandlerStackReserve, HandlerStackBytes),
        bodies_(BodyBudgetBytes),
        context_{.handler = handler_,
                 .refused = refused_,
                 .stacks = stacks_,
                 .bodies = bodies_,
                 .stopping = stopping_,
                 .table = &table_,
                 .turnWaits = options.turnWaits,
                 .ended = [this](bool closedForRoom) { ended(closedForRoom); },
                 .longAnswer = std::move(options.longAnswer),
                 .requestThreads = threads_,
                 .answerPool = std::move(options.answerPool)} {
    for (unsigned i = 0; i < options.answerPools; ++i) {
      pools_.push_back(std::make_unique<Budget>(AnswerTurnsPerThread * threads_));
      context_.pools.push_back(pools_.back().get());
    }
    for (unsigned i = 0; i < threads_ + longThreads_; ++i) {
      iocs_.push_back(std::make_unique<net::io_context>(1));
      context_.threads.push_back(iocs_.back().get());
      // A timer makes the io_context build its reactor (three descriptors) now: built on the
      // first accepted socket instead, it would fail when descriptors run out.
      net::steady_timer reactor(*iocs_.back());
    }
    room_.emplace(*iocs_[0]);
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
    room_.reset();
  }

  Status ListenAndServe() override;
  void Close() override { end(Error("http: Server closed", Error::Kind::ServerClosed)); }
  unsigned short Port() const override { return port_.load(); }

 private:
  using Yield = net::basic_yield_context<net::io_context::executor_type>;
  // spawnAcceptLoop starts the accept loop on the first request thread.
  void spawnAcceptLoop();
  void acceptLoop(const Yield& yield);
  // waitForRoom waits, at the cap, until a connection can be admitted: it closes the
  // connection quiet longest when a newcomer waits, or waits for one to end.
  void waitForRoom(const Yield& yield);
  // waitingInBacklog is how many connections wait in the listen backlog (1 when unknown).
  std::size_t waitingInBacklog();
  void startConnection(Socket socket, unsigned shard);
  // track records a starting connection, unless the server is closing.
  std::optional<ConnTable::Handle> track(int fd, unsigned shard);
  // ended counts a connection out once its socket is closed; called from the connection's
  // destructor, it never throws.
  void ended(bool closedForRoom = false) noexcept;
  // end stops serving for the given reason (the first reason wins): the listener stops
  // accepting, every connection is shut down and the io_context stops.
  void end(Error why);
  void runWorker(net::io_context& ioc);

  static unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

  const std::string addr_;
  const Handler handler_;
  const RefusedHook refused_;
  const unsigned threads_;      // request threads: iocs_[0, threads_)
  const unsigned longThreads_;  // long-answer threads: the iocs_ after them
  std::atomic<unsigned short> port_{0};
  std::atomic<bool> stopping_{false};

  sync::Mutex mu_;  // guards the members down to listenFD_, and adding to table_
  sync::CondVar ended_;
  std::optional<Error> endReason_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  int listenFD_ GUARDED_BY(mu_) = -1;

  ConnTable table_;
  // Declared before the io_contexts, so they outlive every connection and coroutine.
  StackPool stacks_;
  Budget bodies_;
  std::vector<std::unique_ptr<Budget>> pools_;  // the answer pools' turns
  ConnectionContext context_;                   // complete once constructed
  std::atomic<std::size_t> open_{0};            // connections admitted and not yet ended
  std::size_t cap_ = 0;                         // set before the accept loop starts
  // The accept loop waits on room_ at the cap; a connection that ends cancels the wait when
  // roomWanted_ says the loop is waiting.
  std::optional<net::steady_timer> room_;
  std::atomic<bool> roomWanted_{false};
  // closing_ counts the connections the accept loop closed to make room that have not ended.
  std::atomic<std::size_t> closing_{0};
  bool capEpisode_ = false;  // accept loop only: the cap's WARN line was written
  // An operation of the accept loop that cannot be set up for want of memory loses its
  // coroutine (Asio drops the handler it would have resumed). accepting_ says the loop runs;
  // ListenAndServe's thread starts it again when it does not.
  std::atomic<bool> accepting_{false};
  OpMemory acceptOps_;  // the accept loop's one pending operation

  // One io_context per worker thread, each connection on one of them at a time: a request
  // never waits for another thread to pick it up, and no connection needs a strand.
  std::vector<std::unique_ptr<net::io_context>> iocs_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> busy_ GUARDED_BY(mu_);
  unsigned nextIoc_ = 0;  // used by the accept loop only
  std::optional<tcp::acceptor> acceptor_;
  std::vector<std::thread> workers_;
};

Status ServerImpl::ListenAndServe() {
  {
    sync::MutexLock lock(mu_);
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
  const Resources resources = RaiseFileLimit();
  cap_ = ConnectionLimitFor(resources);
  {
    sync::MutexLock lock(mu_);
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
  spawnAcceptLoop();
  for (unsigned i = 0; i < iocs_.size(); ++i) {
    try {
      workers_.emplace_back([this, &ioc = *iocs_[i], longAnswers = i >= threads_] {
        // Named for top -H and the scheduler's statistics.
        (void)::pthread_setname_np(::pthread_self(), longAnswers ? "http-long" : "http");
        if (longAnswers) {
          // Niceness is per thread on Linux. Unprivileged, it can only be raised; failing, the
          // thread runs as the others.
          (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), LongAnswerNice);
        } else {
          askShortSlices();
        }
        runWorker(ioc);
      });
    } catch (const std::exception& e) {
      // Without all its threads the server cannot serve: it ends, and says why.
      end(Error(std::string("http: start worker thread: ") + e.what()));
      break;
    }
  }
  sync::MutexLock lock(mu_);
  while (!ended_.WaitFor(mu_, AcceptLoopCheck, [this]() REQUIRES(mu_) { return endReason_.has_value(); })) {
    if (accepting_.load()) {
      continue;
    }
    lock.Unlock();
    log::Warn("Accept loop lost, starting it again");
    try {
      spawnAcceptLoop();
    } catch (...) {
      // Still short of memory: tried again at the next look.
    }
    lock.Lock();
  }
  return Fail(*endReason_);
}

void ServerImpl::spawnAcceptLoop() {
  accepting_ = true;
  try {
    net::spawn(
        iocs_[0]->get_executor(), [this](const Yield& yield) { acceptLoop(yield); },
        [](std::exception_ptr failure) {
          if (failure) {
            std::rethrow_exception(failure);  // caught and logged by runWorker
          }
        });
  } catch (...) {
    accepting_ = false;
    throw;
  }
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

void ServerImpl::acceptLoop(const Yield& yield) {
  // Cleared however the loop ends, also when its coroutine is destroyed.
  struct Running {
    std::atomic<bool>& flag;
    ~Running() { flag = false; }
  } running{accepting_};
  net::steady_timer pause(*iocs_[0]);
  auto delay = std::chrono::milliseconds(5);
  bool failing = false;  // the start of one connection failed; logged once until one starts
  while (!stopping_) {
    boost::system::error_code ec;
    try {
      if (open_.load() >= cap_) {
        waitForRoom(yield);
        continue;
      }
      // Not while newcomers still wait: the room that closing makes for them is no end.
      if (capEpisode_ && open_.load() + std::max<std::size_t>(1, cap_ / 10) <= cap_ &&
          waitingInBacklog() == 0) {
        capEpisode_ = false;
      }
      // Waiting apart from accepting: taking the new socket into its io_context allocates,
      // and failing here it fails in the loop, not in a completion that would lose the loop.
      acceptor_->async_wait(tcp::acceptor::wait_read, InMemory(acceptOps_, yield[ec]));
      if (!ec) {
        const unsigned shard = nextIoc_++ % threads_;
        Socket socket(*iocs_[shard]);
        acceptor_->accept(socket, ec);
        if (ec == net::error::would_block || ec == net::error::try_again) {
          continue;  // gone before it was taken
        }
        if (!ec) {
          startConnection(std::move(socket), shard);
          delay = std::chrono::milliseconds(5);
          failing = false;
          continue;
        }
      }
    } catch (const boost::context::detail::forced_unwind&) {
      throw;
    } catch (const std::exception& e) {
      // Starting the connection failed (its stack or its record could not be allocated): its
      // socket is closed already; the others are served and accepting goes on.
      if (!failing) {
        {
          const log::OutsideRequest episode;
          log::Warn("Failed to start connection", {{"error", e.what()}});
        }
        failing = true;
      }
    }
    if (stopping_ || ec == net::error::operation_aborted) {
      return;
    }
    if (ec && listenerBroken(ec)) {
      end(Error("accept tcp " + addr_ + ": " + ec.message()));
      return;
    }
    try {
      pause.expires_after(delay);
      pause.async_wait(InMemory(acceptOps_, yield[ec]));
    } catch (const boost::context::detail::forced_unwind&) {
      throw;
    } catch (const std::exception&) {
      // Even the pause could not be set up: try again at once rather than stop accepting.
    }
    delay = std::min(delay * 2, std::chrono::milliseconds(1000));
  }
}

void ServerImpl::waitForRoom(const Yield& yield) {
  // The cap matters only once someone waits in the listen backlog.
  boost::system::error_code ec;
  acceptor_->async_wait(tcp::acceptor::wait_read, InMemory(acceptOps_, yield[ec]));
  if (ec || stopping_ || open_.load() < cap_) {
    return;
  }
  if (!capEpisode_) {
    {
      const log::OutsideRequest episode;
      log::Warn("Connection limit reached, closing idle connections", {{"limit", cap_}});
    }
    capEpisode_ = true;
  }
  // As many quiet connections give way as newcomers wait, so that a crowd at the door is let in
  // at once rather than one per round. A closed connection makes room within moments (one
  // waiting for a turn, within its turn's wait); without one, look again now and then, as slow
  // headers and stalled requests turn quiet after a while.
  const std::size_t waiting = std::max<std::size_t>(1, waitingInBacklog());
  const Clock::time_point now = Clock::now();
  // Counted as they are closed; those that end meanwhile are not closed for again.
  for (std::size_t on = closing_.load(); on < waiting; ++on) {
    closing_.fetch_add(1);  // before the close: the connection may end at once
    if (!table_.CloseQuietest(now)) {
      closing_.fetch_sub(1);
      break;
    }
  }
  roomWanted_ = true;
  if (open_.load() < cap_) {
    roomWanted_ = false;
    return;
  }
  room_->expires_after(closing_.load() > 0 ? std::chrono::milliseconds(1000)
                                           : std::chrono::milliseconds(250));
  room_->async_wait(InMemory(acceptOps_, yield[ec]));
  roomWanted_ = false;
}

std::size_t ServerImpl::waitingInBacklog() {
  // For a listening socket the kernel reports its accept queue's length as tcpi_unacked.
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(acceptor_->native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_unacked) + sizeof info.tcpi_unacked) {
    return 1;
  }
  return info.tcpi_unacked;
}

void ServerImpl::startConnection(Socket socket, unsigned shard) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);  // an answer's last segment must not wait for an ACK
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) {
    return;  // gone already; the socket closes on return
  }
  std::string remote = formatEndpoint(peer);
  // Counted at once, so that the cap holds while connections are still starting. From here on
  // ServeConnection counts the connection out, also when it fails to start it.
  open_.fetch_add(1);
  std::optional<ConnTable::Handle> handle;
  try {
    handle = track(socket.native_handle(), shard);
  } catch (...) {
    ended();
    throw;
  }
  if (!handle) {
    ended();
    return;  // the server is closing
  }
  ServeConnection(std::move(socket), std::move(remote), context_, shard, handle);
}

std::optional<ConnTable::Handle> ServerImpl::track(int fd, unsigned shard) {
  sync::MutexLock lock(mu_);
  if (endReason_) {
    return std::nullopt;
  }
  return table_.Add(shard, fd, Clock::now());
}

void ServerImpl::ended(bool closedForRoom) noexcept {
  // Counted out before its room stops being on its way, so that a look in between closes no
  // connection too many.
  open_.fetch_sub(1);
  if (closedForRoom) {
    closing_.fetch_sub(1);
  }
  if (roomWanted_.exchange(false)) {
    try {
      net::post(*iocs_[0], [this] { room_->cancel(); });
    } catch (...) {
      // Short of memory to wake the accept loop: it looks again when its wait for room ends.
    }
  }
}

void ServerImpl::end(Error why) {
  sync::MutexLock lock(mu_);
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
  table_.ShutdownAll();
  busy_.clear();
  for (const auto& ioc : iocs_) {
    ioc->stop();
  }
  ended_.NotifyAll();
}

}  // namespace

std::unique_ptr<Server> Server::New(std::string addr, Handler handler, Options options) {
  return std::make_unique<ServerImpl>(std::move(addr), std::move(handler), options);
}

}  // namespace vantrel::http
