// A small blocking HTTP/1.1 client for the viewer tests: sends a request text as
// written (so malformed headers reach the server unchanged) and parses the answer.
#pragma once

#include <poll.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "serve/server.h"

namespace lumra::test {

using namespace lumra::serve;

struct Reply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool complete = true;  // false when the connection ended inside the body

  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (boost::beast::iequals(n, name)) return v;
    return std::nullopt;
  }
  bool has(const std::string& name) const { return header(name).has_value(); }
};

class Connection {
 public:
  explicit Connection(std::uint16_t port) : socket_(ioc_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  // To `address`; a `receive_buffer` above 0 sets the socket's receive buffer
  // (bytes) before connecting, so that a client that does not read stalls the
  // server soon.
  Connection(const std::string& address, std::uint16_t port, int receive_buffer = 0) : socket_(ioc_) {
    const auto addr = boost::asio::ip::make_address(address);
    socket_.open(addr.is_v6() ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4());
    if (receive_buffer > 0) socket_.set_option(boost::asio::socket_base::receive_buffer_size(receive_buffer));
    socket_.connect({addr, port});
  }

  // Whether something (data or the end of the stream) arrives within `ms`.
  bool wait_readable(std::chrono::milliseconds ms) {
    if (buffer_.size() > 0) return true;
    pollfd p{socket_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(ms.count())) == 1;
  }

  // Up to `n` bytes as they arrive; empty at the end of the stream.
  std::string read_some(std::size_t n) {
    std::string out(n, '\0');
    boost::beast::error_code ec;
    const std::size_t got = socket_.read_some(boost::asio::buffer(out), ec);
    out.resize(ec ? 0 : got);
    return out;
  }

  void send_raw(const std::string& text) { boost::asio::write(socket_, boost::asio::buffer(text)); }

  // `after_header`, when given, runs once the status line and headers are in.
  Reply read(bool head = false, const std::function<void()>& after_header = {}) {
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::uint64_t(1) << 32);
    parser.skip(head);
    boost::beast::error_code ec;
    if (after_header) {
      http::read_header(socket_, buffer_, parser, ec);
      if (!ec) after_header();
    }
    if (!ec) http::read(socket_, buffer_, parser, ec);
    Reply r;
    r.complete = !ec;
    const auto& msg = parser.get();
    r.status = msg.result_int();
    for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = msg.body();
    return r;
  }

  // GET (or another method) with extra header lines ("Range: bytes=0-1").
  Reply request(const std::string& method, const std::string& target, const std::vector<std::string>& headers = {},
                const std::string& host = "127.0.0.1") {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto& h : headers) text += h + "\r\n";
    text += "\r\n";
    send_raw(text);
    return read(method == "HEAD");
  }

  bool closed_by_peer() {
    boost::beast::error_code ec;
    char c;
    socket_.read_some(boost::asio::buffer(&c, 1), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

inline Reply get(std::uint16_t port, const std::string& target, const std::vector<std::string>& headers = {}) {
  Connection c(port);
  return c.request("GET", target, headers);
}

// A viewer serving `args` on a free loopback port on a thread of its own.
class RunningViewer {
 public:
  explicit RunningViewer(ServeArgs args, ViewerOptions options = {.print_banner = false}) {
    args.port = 0;
    viewer_ = Viewer::start(args, options);
    thread_ = std::thread([this] { viewer_->run(shutdown_); });
  }
  ~RunningViewer() {
    shutdown_.send();
    thread_.join();
  }
  std::uint16_t port() const { return viewer_->port(); }
  const Viewer& viewer() const { return *viewer_; }

 private:
  std::unique_ptr<Viewer> viewer_;
  Shutdown shutdown_;
  std::thread thread_;
};

}  // namespace lumra::test
