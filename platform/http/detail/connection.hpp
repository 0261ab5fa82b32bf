#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/detail/budget.hpp"
#include "platform/http/detail/conn_table.hpp"
#include "platform/http/detail/conn_writer.hpp"
#include "platform/http/detail/stack_pool.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"

namespace vantrel::http {

// ConnectionContext is what every connection of a server shares: the handler, the pools it
// takes turns from, and the server's state. It outlives every connection.
struct ConnectionContext {
  const Handler& handler;
  // Told of each answer the connection makes itself (400, 413, 431, 501, 503); may be empty.
  const RefusedHook& refused;
  StackPool& stacks;
  Budget& bodies;  // in bytes: the request bodies being read or held
  const std::atomic<bool>& stopping;
  ConnTable* table = nullptr;                       // may be null: then the connection is not tracked
  std::atomic<std::uint64_t>* turnWaits = nullptr;  // counts requests that waited; may be null
  // Called as each connection ends, once closed, with whether the table had closed it to make
  // room (ConnTable::CloseQuietest); may be empty.
  std::function<void(bool closedForRoom)> ended;
  // Names the requests answered on the long-answer threads (Server::Options); may be empty.
  std::function<bool(const Request&)> longAnswer = {};
  // Every worker thread's io_context: the request threads' (requestThreads of them), then the
  // long-answer threads'. Request thread i hands its long answers to long-answer thread
  // i % (their number): a thread that keeps its connections keeps their memory in its caches.
  std::vector<boost::asio::io_context*> threads = {};
  unsigned requestThreads = 0;
  // Names a request's answer pool, an index into pools, or -1 (Server::Options); may be empty.
  std::function<int(const Request&)> answerPool = {};
  std::vector<Budget*> pools = {};  // in turns, one budget per answer pool
};

// ServeConnection serves one accepted socket on its io_context and returns at once: it reads
// requests and answers each with the handler, one after another, until the client or the
// server ends the connection, then removes handle from the table (when given), closes the
// socket and calls the context's ended (when set), on the connection's thread; also when it
// fails to start the connection, before it throws. Malformed requests are
// answered 400 (431 for oversized headers, 413 for oversized bodies) and end the connection; a
// client that goes away is not reported. A handler that throws is logged as ERROR "Request
// handler failed" and ends the connection. Once stopping says true no further request is read.
//
// While the connection waits (for a request, for the rest of its headers or its body) it holds
// no stack: only its socket, its timer and the bytes it has buffered. A complete request
// borrows a handler stack from the pool for its handler and its answer (one of its thread's
// own, else one of the reserve); with none free it waits up to TurnWait, then is answered 503 "server busy"
// with Retry-After: 1. A body first takes its bytes from the bodies budget; with too little room it waits up
// to TurnWait, then gets the same answer and the connection is closed without reading the body. The time
// limits of limits.hpp apply: a connection that exceeds one is shut down (logged at DEBUG). Transfer-
// Encoding and Host are checked as CheckFraming says, request lines and headers are bounded by
// HeaderBlockBytes (431). A request that the context's longAnswer names is answered on the
// long-answer thread of the connection's request thread: the connection moves there (its
// socket and timer re-registered) for the handler and its answer, then back, as every request
// is read on the request threads. A request that the context's answerPool names takes a turn of
// its pool before its handler stack, waiting as for a stack (then 503); its answer is dropped
// (as at the send limit) once it moves less than SlowAnswerBytes in a SlowAnswerWindow.
// thread is the index of the worker thread whose io_context the socket belongs to.
void ServeConnection(Socket socket, std::string remoteAddr, const ConnectionContext& context, unsigned thread,
                     std::optional<ConnTable::Handle> handle);

}  // namespace vantrel::http
