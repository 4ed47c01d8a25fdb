#include "serve/session.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "serve/file_index.h"
#include "serve/http.h"
#include "serve/listener.h"

namespace lumra::serve {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace log = base::log;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 64 * 1024;
constexpr std::size_t kStreamChunk = 256 * 1024;

// A loopback address, an IPv4 one written as IPv6 (::ffff:127.0.0.1) included.
bool is_loopback_address(asio::ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.is_loopback();
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Listener& listener)
      : stream_(std::move(socket)), listener_(listener), write_timer_(stream_.get_executor()) {
    ++listener_.connections();
    boost::system::error_code ec;
    const auto local = stream_.socket().local_endpoint(ec);
    // Unknown: treated as loopback, which only adds the Host check.
    on_loopback_ = ec || is_loopback_address(local.address());
  }
  ~Session() { --listener_.connections(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start() {
    asio::dispatch(stream_.get_executor(), beast::bind_front_handler(&Session::read, shared_from_this()));
  }

 private:
  void read() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    // The whole request must arrive within the timeout.
    stream_.expires_after(listener_.idle_timeout());
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted)
      return close();
    if (ec) {
      // A request the parser refuses: answer once and close.
      unsigned status = 400;
      if (ec == http::error::header_limit) status = 431;
      if (ec == http::error::body_limit) status = 413;
      Response r;
      r.status = status;
      r.set_header("Content-Type", "text/plain; charset=utf-8");
      r.body = std::string(reason_phrase(status)) + "\n";
      close_ = true;
      head_only_ = false;
      return write(std::move(r));
    }
    auto& msg = parser_->get();
    if (msg.version() != 10 && msg.version() != 11) {
      // HTTP/1 only; the HTTP/2 preface ("PRI * HTTP/2.0") ends here.
      Response r;
      r.status = 505;
      close_ = true;
      head_only_ = false;
      return write(std::move(r));
    }
    Request request;
    request.method = std::string(msg.method_string());
    request.target = std::string(msg.target());
    for (const auto& field : msg) request.headers.emplace_back(std::string(field.name_string()), field.value());
    request.on_loopback = on_loopback_;
    close_ = !msg.keep_alive();
    head_only_ = msg.method() == http::verb::head;
    stream_.expires_never();
    asio::post(listener_.pool(), [self = shared_from_this(), request = std::move(request)]() mutable {
      Response response = self->listener_.answer(request);
      asio::post(self->stream_.get_executor(),
                 [self, response = std::move(response)]() mutable { self->write(std::move(response)); });
    });
  }

  void write(Response response) {
    response_ = std::move(response);
    head_ = serialize_head(response_, close_);
    Buffers buffers{asio::buffer(head_), asio::const_buffer()};
    const bool stream = response_.stream && !head_only_;
    if (!head_only_ && !response_.stream) buffers[1] = asio::buffer(response_.body_view());
    send(buffers, [this, stream] {
      if (stream) return next_chunk();
      finish();
    });
  }

  using Buffers = std::array<asio::const_buffer, 2>;

  // Sends the buffers (kept alive by the session until `then` runs). A response
  // may take as long as it takes while the client acknowledges bytes; one that
  // has acknowledged nothing for the idle timeout is dropped.
  void send(Buffers buffers, std::function<void()> then) {
    pending_.emplace(buffers);
    then_ = std::move(then);
    stream_.expires_never();
    watch_progress();
    send_some();
  }

  void send_some() {
    if (beast::buffer_bytes(*pending_) == 0) {
      pending_.reset();
      return std::exchange(then_, nullptr)();
    }
    stream_.async_write_some(*pending_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->close();
      self->written_ += n;
      self->pending_->consume(n);
      self->send_some();
    });
  }

  // Bytes of this connection the client has acknowledged: written minus what
  // the kernel still holds. The kernel, not the write calls, shows progress: a
  // write waits until half the send buffer is free, which a slow but steady
  // reader may take longer than the timeout to free.
  std::uint64_t bytes_acknowledged() {
    int held = 0;
    if (::ioctl(stream_.socket().native_handle(), SIOCOUTQ, &held) != 0 || held < 0) return written_;
    return written_ - std::min<std::uint64_t>(written_, static_cast<std::uint64_t>(held));
  }

  void watch_progress() {
    acknowledged_ = bytes_acknowledged();
    write_timer_.expires_after(listener_.idle_timeout());
    write_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->pending_) return;  // re-armed, or the response is out
      if (self->bytes_acknowledged() != self->acknowledged_) return self->watch_progress();
      beast::error_code ignored;
      self->stream_.socket().close(ignored);  // the pending write ends with an error
    });
  }

  // Reads the next piece of a streamed body on the blocking pool and sends it.
  void next_chunk() {
    const FileStream& s = *response_.stream;
    if (sent_ == s.length) return finish();
    const std::uint64_t want = std::min<std::uint64_t>(kStreamChunk, s.length - sent_);
    asio::post(listener_.pool(), [self = shared_from_this(), want] {
      const FileStream& fs_ = *self->response_.stream;
      self->chunk_.resize(want);
      std::uint64_t got = 0;
      while (got < want) {
        const ssize_t n = ::pread(fs_.file->fd(), self->chunk_.data() + got, want - got,
                                  static_cast<off_t>(fs_.offset + self->sent_ + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
      }
      asio::post(self->stream_.get_executor(), [self, want, got] {
        if (got < want) {
          // The file shrank (or failed) after the headers went out: the declared
          // length can no longer be met, so the connection is dropped rather than
          // padded or ended early as if complete.
          log::error(kApiLogTarget, "audio file changed while it was sent; connection closed",
                     {{"expected", want}, {"read", got}});
          return self->abort();
        }
        self->send(Buffers{asio::buffer(self->chunk_.data(), want), asio::const_buffer()}, [s = self.get(), want] {
          s->sent_ += want;
          s->next_chunk();
        });
      });
    });
  }

  void finish() {
    write_timer_.cancel();
    response_ = Response{};
    head_.clear();
    sent_ = 0;
    if (close_) return close();
    read();
  }

  void close() {
    write_timer_.cancel();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  void abort() {
    write_timer_.cancel();
    beast::error_code ignored;
    stream_.socket().set_option(asio::socket_base::linger(true, 0), ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  Listener& listener_;
  bool on_loopback_ = true;
  std::optional<beast::buffers_suffix<Buffers>> pending_;
  std::function<void()> then_;
  asio::steady_timer write_timer_;
  std::uint64_t written_ = 0;       // bytes handed to the socket
  std::uint64_t acknowledged_ = 0;  // by the client, when the timer was set
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool close_ = false;
  bool head_only_ = false;
  Response response_;
  std::string head_;
  std::vector<char> chunk_;
  std::uint64_t sent_ = 0;
};

}  // namespace

void start_session(tcp::socket socket, Listener& listener) {
  std::make_shared<Session>(std::move(socket), listener)->start();
}

}  // namespace lumra::serve
