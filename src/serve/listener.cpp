/*
 * Owns the accepting socket, the I/O context with its socket threads, and the blocking handler
 * pool. The constructor binds and listens. start queues the first asynchronous accept and launches
 * the threads that run the context. Each accepted socket goes to start_session with a reference
 * back to the listener, whose answer runs the router. stop tears things down in this order:
 * threads, then acceptor, then pool.
 */
#include "serve/listener.h"

#include <algorithm>
#include <boost/beast/core.hpp>
#include <exception>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "serve/api.h"
#include "serve/session.h"

namespace lumra::serve {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace log = base::log;
using tcp = asio::ip::tcp;

namespace {

unsigned default_io_threads() {
  // hardware_concurrency may report 0, hence the floor of 1; a 16-core machine gets 4 socket
  // threads.
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  return std::min(hw, 4u);
}

unsigned default_blocking_threads() {
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  // Allows between 2 and 8 handler threads: 1 core gives 2, and 16 cores give 8.
  return std::clamp(hw, 2u, 8u);
}

}  // namespace

// A zero option selects the defaults above. Members initialize in declaration order, so ioc_
// exists before acceptor_ is bound to it.
Listener::Listener(Router router, tcp::acceptor::protocol_type protocol, const tcp::endpoint& endpoint,
                   const ViewerOptions& options)
    : pool_(options.blocking_threads ? options.blocking_threads : default_blocking_threads()),
      acceptor_(ioc_),
      router_(std::move(router)),
      io_threads_(options.io_threads ? options.io_threads : default_io_threads()),
      idle_timeout_(options.idle_timeout) {
  const std::string shown = endpoint_text(endpoint);
  const auto bind_error = [&](const boost::system::error_code& ec) {
    return base::Error(base::text::os_error_text(ec.value()))
        .add_context(fmt::format("cannot bind {} (is another lumra serve running?)", shown));
  };
  boost::system::error_code ec;
  acceptor_.open(protocol, ec);
  if (ec) throw bind_error(ec);
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) throw bind_error(ec);
  acceptor_.bind(endpoint, ec);
  if (ec) throw bind_error(ec);
  acceptor_.listen(128, ec);
  if (ec) throw bind_error(ec);
}

Listener::~Listener() { stop(); }

std::string Listener::endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

tcp::endpoint Listener::local_endpoint() {
  boost::system::error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  if (ec) throw base::Error(base::text::os_error_text(ec.value())).add_context("cannot read local address");
  return ep;
}

void Listener::start() {
  // The accept is queued before any thread runs the context, so run() has work and does not return
  // at once.
  accept();
  for (unsigned i = 0; i < io_threads_; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

void Listener::stop() {
  if (stopped_) return;
  stopped_ = true;
  // Makes every run() call return so that the joins below finish.
  ioc_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  // No thread runs the I/O context any more: close the listener here, so the
  // port is free as soon as serving has ended.
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  // Handlers already running (a peak computation) finish; queued ones are dropped.
  pool_.stop();
  pool_.join();
}

Response Listener::answer(const Request& request) const {
  try {
    // Only std::exception types become a 500 here.
    return router_.handle(request);
  } catch (const std::exception& e) {
    log::error(kServerLogTarget, "request failed", {{"error", std::string(e.what())}, {"target", request.target}});
    return json_error(500, "internal error");
  }
}

void Listener::accept() {
  acceptor_.async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
    // Either condition means stop has closed the acceptor or is closing it; returning ends the
    // accept loop.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      log::warn(kServerLogTarget, "accept failed", {{"error", ec.message()}});
      // Replacing the timer drops any earlier one, and the retry calls accept again whatever the
      // wait's result.
      retry_ = std::make_unique<asio::steady_timer>(ioc_, std::chrono::milliseconds(50));
      retry_->async_wait([this](beast::error_code) { accept(); });
      return;
    }
    start_session(std::move(socket), *this);
    // The next accept is queued at once, so new connections are taken while earlier sessions run.
    accept();
  });
}

}  // namespace lumra::serve
