// The viewer's listening socket and the threads that serve it.
//
// Threads: a few socket threads run the connections (HTTP/1.1, keep-alive, one
// `Session` each, session.h); a blocking-task pool runs every handler that
// touches files or decodes audio and reads streamed bodies, so the socket threads
// never block on the disk.
//
// Lifetime: constructed bound and listening; `start` begins accepting and starts
// the socket threads; `stop` (also run by the destructor) ends them, closes the
// listener and waits for handlers already running. Not thread-safe: start, stop
// and destruction come from one thread.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "serve/http.h"
#include "serve/router.h"
#include "serve/server.h"

namespace lumra::serve {

class Listener {
 public:
  using tcp = boost::asio::ip::tcp;

  // Opens, binds (address reuse on) and listens with a queue of 128. Throws
  // base::Error "cannot bind {endpoint} (is another lumra serve running?)" over
  // the system's text.
  Listener(Router router, tcp::acceptor::protocol_type protocol, const tcp::endpoint& endpoint,
           const ViewerOptions& options);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // "a.b.c.d:port", or "[v6]:port".
  static std::string endpoint_text(const tcp::endpoint& endpoint);

  // The bound address (the real port when 0 was asked); throws base::Error
  // "cannot read local address" over the system's text.
  tcp::endpoint local_endpoint();

  void start();
  // Stops the socket threads and closes the listener, so the port is free on
  // return; handlers already running finish, queued ones are dropped. Open
  // connections are dropped. A second call does nothing.
  void stop();

  // For the sessions.
  boost::asio::thread_pool& pool() { return pool_; }
  const Router& router() const { return router_; }
  std::chrono::milliseconds idle_timeout() const { return idle_timeout_; }
  // Connections open right now; sessions count themselves in and out.
  std::atomic<std::size_t>& connections() { return connections_; }

  // The router's answer; a handler that throws is logged and answered with 500
  // "internal error". Runs on the blocking pool.
  Response answer(const Request& request) const;

 private:
  void accept();

  // Declared first: sessions still queued when the listener goes count down on
  // their way out.
  std::atomic<std::size_t> connections_{0};
  boost::asio::io_context ioc_;
  boost::asio::thread_pool pool_;
  tcp::acceptor acceptor_;
  Router router_;
  unsigned io_threads_;
  std::chrono::milliseconds idle_timeout_;
  std::vector<std::thread> threads_;
  std::unique_ptr<boost::asio::steady_timer> retry_;
  bool stopped_ = false;
};

}  // namespace lumra::serve
