/*
 * Starts, runs and stops the HTTP/1 viewer. Viewer::start checks the address and directory, builds
 * the AppState and Router, binds a Server and prints the banner; run then starts the I/O threads
 * and blocks on a Shutdown until stop. Server accepts each connection on its own strand. A Session
 * reads one request with Beast, runs Router work on the blocking pool and writes the answer back
 * on its strand, streaming file bodies chunk by chunk with pread on the pool. While sending, a
 * timer compares bytes the kernel reports acknowledged to drop clients that stop reading. The
 * browser helpers spawn launcher processes with standard streams on /dev/null.
 */
#include "serve/server.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "base/error.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "console/style.h"
#include "serve/api.h"
#include "serve/router.h"

// The process environment, copied into each launcher's envp.
extern char** environ;

namespace lumra::serve {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
namespace log = base::log;
using tcp = asio::ip::tcp;

// ------------------------------------------------------------ one-shot signal

void Shutdown::send() {
  {
    std::lock_guard lock(mutex_);
    // The flag is set under the lock and notified after it is released; waiters test the flag, so
    // a send before any wait is not lost.
    sent_ = true;
  }
  cv_.notify_all();
}

bool Shutdown::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

void Shutdown::wait() const {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wakeups and a send that came before the wait.
  cv_.wait(lock, [&] { return sent_; });
}

bool Shutdown::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // True when sent before the timeout ran out, false otherwise.
  return cv_.wait_for(lock, timeout, [&] { return sent_; });
}

// ------------------------------------------------------------ connections

namespace {

// Requests whose headers pass 16 KiB or whose body passes 64 KiB are answered 431 or 413 in
// on_read.
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 64 * 1024;
// A streamed body is read and sent at most 256 KiB at a time.
constexpr std::size_t kStreamChunk = 256 * 1024;

unsigned default_io_threads() {
  // hardware_concurrency may report 0, hence the floor of 1: 16 CPUs give 4 I/O threads and 8
  // blocking threads, 1 CPU gives 1 and 2.
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  return std::min(hw, 4u);
}

unsigned default_blocking_threads() {
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp(hw, 2u, 8u);
}

}  // namespace

class Server {
 public:
  // A zero count in the options means the CPU-based default.
  Server(Router router, tcp::acceptor::protocol_type protocol, const tcp::endpoint& endpoint,
         const ViewerOptions& options)
      : pool_(options.blocking_threads ? options.blocking_threads : default_blocking_threads()),
        acceptor_(ioc_),
        router_(std::move(router)),
        io_threads_(options.io_threads ? options.io_threads : default_io_threads()),
        idle_timeout_(options.idle_timeout) {
    const std::string shown = endpoint_text(endpoint);
    // Each bind step's error carries the OS text and the endpoint, shown as in the URL.
    const auto bind_error = [&](const boost::system::error_code& ec) {
      return base::Error(base::text::os_error_text(ec.value()))
          .add_context(fmt::format("cannot bind {} (is another lumra serve running?)", shown));
    };
    boost::system::error_code ec;
    acceptor_.open(protocol, ec);
    if (ec) throw bind_error(ec);
    // Lets a restarted viewer bind a port still held by closed connections of the previous run.
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) throw bind_error(ec);
    acceptor_.bind(endpoint, ec);
    if (ec) throw bind_error(ec);
    acceptor_.listen(128, ec);
    if (ec) throw bind_error(ec);
  }

  ~Server() { stop(); }

  static std::string endpoint_text(const tcp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
  }

  tcp::endpoint local_endpoint() {
    boost::system::error_code ec;
    auto ep = acceptor_.local_endpoint(ec);
    if (ec) throw base::Error(base::text::os_error_text(ec.value())).add_context("cannot read local address");
    return ep;
  }

  void start() {
    // The accept is queued before the threads call run; an io_context with no work returns from
    // run at once.
    accept();
    for (unsigned i = 0; i < io_threads_; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  void stop() {
    // stop runs from Viewer::run and again from the destructor; the flag makes the second call do
    // nothing.
    if (stopped_) return;
    stopped_ = true;
    // Makes run return on every I/O thread; handlers still queued on the context are not run.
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

  asio::thread_pool& pool() { return pool_; }
  const Router& router() const { return router_; }
  std::chrono::milliseconds idle_timeout() const { return idle_timeout_; }
  std::atomic<std::size_t>& connections() { return connections_; }

  // Runs on the blocking pool; any exception becomes a logged 500 JSON error instead of escaping
  // the pool thread.
  Response answer(const Request& request) const {
    try {
      return router_.handle(request);
    } catch (const std::exception& e) {
      log::error(kServerLogTarget, "request failed", {{"error", std::string(e.what())}, {"target", request.target}});
      return json_error(500, "internal error");
    }
  }

 private:
  void accept();

  // Declared first: sessions still queued when the server goes count down on
  // their way out.
  std::atomic<std::size_t> connections_{0};
  asio::io_context ioc_;
  asio::thread_pool pool_;
  tcp::acceptor acceptor_;
  Router router_;
  unsigned io_threads_;
  std::chrono::milliseconds idle_timeout_;
  std::vector<std::thread> threads_;
  // Timer for the delayed accept after a failed accept; each failure replaces it.
  std::unique_ptr<asio::steady_timer> retry_;
  bool stopped_ = false;
};

namespace {

// A loopback address, an IPv4 one written as IPv6 (::ffff:127.0.0.1) included.
bool is_loopback_address(asio::ip::address a) {
  // A v4-mapped address is turned back into IPv4 first, since IPv6's loopback test only accepts
  // ::1.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.is_loopback();
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server& server)
      : stream_(std::move(socket)), server_(server), write_timer_(stream_.get_executor()) {
    // Counts open connections; the destructor counts down when the last shared_ptr to the session
    // goes.
    ++server_.connections();
    boost::system::error_code ec;
    const auto local = stream_.socket().local_endpoint(ec);
    // Unknown: treated as loopback, which only adds the Host check.
    on_loopback_ = ec || is_loopback_address(local.address());
  }
  ~Session() { --server_.connections(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start() {
    // The socket was accepted on a strand, so this and every later handler of the session run one
    // at a time.
    asio::dispatch(stream_.get_executor(), beast::bind_front_handler(&Session::read, shared_from_this()));
  }

 private:
  void read() {
    // A Beast parser parses one message, so every request gets a fresh one.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    // The whole request must arrive within the timeout.
    stream_.expires_after(server_.idle_timeout());
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    // A client closing, timing out or resetting, or the server stopping, ends the connection
    // without an answer.
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted)
      return close();
    if (ec) {
      // A request the parser refuses: answer once and close.
      unsigned status = 400;
      // For example, a 20 KiB header block passes kHeaderLimit and gets 431; a 100 KiB body gets
      // 413.
      if (ec == http::error::header_limit) status = 431;
      if (ec == http::error::body_limit) status = 413;
      Response r;
      r.status = status;
      r.set_header("Content-Type", "text/plain; charset=utf-8");
      r.body = std::string(reason_phrase(status)) + "\n";
      close_ = true;
      // The method of a rejected request is not known, so the error body is always sent.
      head_only_ = false;
      return write(std::move(r));
    }
    auto& msg = parser_->get();
    // Beast writes HTTP/1.0 as 10 and 1.1 as 11.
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
    // False for HTTP/1.0 without keep-alive or for "Connection: close"; the connection then closes
    // after the answer.
    close_ = !msg.keep_alive();
    head_only_ = msg.method() == http::verb::head;
    // No read timeout while the handler works; the send watchdog takes over once the answer is
    // written.
    stream_.expires_never();
    // Handlers that touch files run on the pool; the answer is posted back to the strand so that
    // only strand handlers touch session state. The captured self keeps the session alive
    // meanwhile.
    asio::post(server_.pool(), [self = shared_from_this(), request = std::move(request)]() mutable {
      Response response = self->server_.answer(request);
      asio::post(self->stream_.get_executor(),
                 [self, response = std::move(response)]() mutable { self->write(std::move(response)); });
    });
  }

  void write(Response response) {
    response_ = std::move(response);
    head_ = serialize_head(response_, close_);
    // Head and body go out in one write; for HEAD the second buffer stays empty, and a streamed
    // body follows in chunks from next_chunk.
    Buffers buffers{asio::buffer(head_), asio::const_buffer()};
    const bool stream = response_.stream && !head_only_;
    if (!head_only_ && !response_.stream) buffers[1] = asio::buffer(response_.body_view());
    // Capturing this is enough here: then_ is called from send_some, whose write handler holds a
    // shared_ptr to the session.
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
    // buffers_suffix tracks how much of the two buffers partial writes have already sent.
    pending_.emplace(buffers);
    then_ = std::move(then);
    // The stream's own timeout is turned off; watch_progress measures progress instead.
    stream_.expires_never();
    watch_progress();
    send_some();
  }

  void send_some() {
    if (beast::buffer_bytes(*pending_) == 0) {
      pending_.reset();
      // then_ is cleared before it runs, since it may call send again and set a new then_.
      return std::exchange(then_, nullptr)();
    }
    stream_.async_write_some(*pending_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      // Any write error closes the connection, including the one the watchdog causes by closing
      // the socket.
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
    // SIOCOUTQ reports bytes still in the send queue, unsent or unacknowledged. If it fails, all
    // written bytes count as acknowledged. Example: 1,000,000 written and 200,000 held gives
    // 800,000.
    if (::ioctl(stream_.socket().native_handle(), SIOCOUTQ, &held) != 0 || held < 0) return written_;
    return written_ - std::min<std::uint64_t>(written_, static_cast<std::uint64_t>(held));
  }

  void watch_progress() {
    acknowledged_ = bytes_acknowledged();
    write_timer_.expires_after(server_.idle_timeout());
    write_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      // ec is set when the timer was cancelled; pending_ empty means the response has gone out.
      if (ec || !self->pending_) return;  // re-armed, or the response is out
      // Any progress since the timer was set re-arms it with a new baseline, which is why a
      // stalled client lasts one to two timeouts.
      if (self->bytes_acknowledged() != self->acknowledged_) return self->watch_progress();
      beast::error_code ignored;
      self->stream_.socket().close(ignored);  // the pending write ends with an error
    });
  }

  // Reads the next piece of a streamed body on the blocking pool and sends it.
  void next_chunk() {
    const FileStream& s = *response_.stream;
    // sent_ counts the body bytes of this response already sent.
    if (sent_ == s.length) return finish();
    // Example: a 600 KiB body goes out as 256, 256 and 88 KiB.
    const std::uint64_t want = std::min<std::uint64_t>(kStreamChunk, s.length - sent_);
    asio::post(server_.pool(), [self = shared_from_this(), want] {
      const FileStream& fs_ = *self->response_.stream;
      self->chunk_.resize(want);
      std::uint64_t got = 0;
      // pread may return short counts: the loop retries on EINTR and stops at end of file (0) or
      // on an error.
      while (got < want) {
        const ssize_t n = ::pread(fs_.file->fd(), self->chunk_.data() + got, want - got,
                                  static_cast<off_t>(fs_.offset + self->sent_ + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
      }
      // Back on the strand before touching the stream or sending.
      asio::post(self->stream_.get_executor(), [self, want, got] {
        if (got < want) {
          // The file shrank (or failed) after the headers went out: the declared
          // length can no longer be met, so the connection is dropped rather than
          // padded or ended early as if complete.
          log::error(kApiLogTarget, "audio file changed while it was sent; connection closed",
                     {{"expected", want}, {"read", got}});
          // A zero linger makes close send a reset, so the client sees a failure and not a
          // response that ends early.
          return self->abort();
        }
        // sent_ grows only once the whole chunk is out, so the offset of the next pread stays
        // right.
        self->send(Buffers{asio::buffer(self->chunk_.data(), want), asio::const_buffer()}, [s = self.get(), want] {
          s->sent_ += want;
          s->next_chunk();
        });
      });
    });
  }

  void finish() {
    write_timer_.cancel();
    // Releases the finished body and any open file before waiting for the next request.
    response_ = Response{};
    head_.clear();
    sent_ = 0;
    if (close_) return close();
    // Keep-alive: the same connection waits for its next request under a fresh read timeout.
    read();
  }

  void close() {
    write_timer_.cancel();
    beast::error_code ignored;
    // Sends FIN before the socket closes.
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
  Server& server_;
  // Set in the constructor from the local address.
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

void Server::accept() {
  // Each accepted socket gets its own strand, which its Session runs on.
  acceptor_.async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
    // stop closes the acceptor, which ends the accept loop.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      log::warn(kServerLogTarget, "accept failed", {{"error", ec.message()}});
      // Waits 50 ms before accepting again.
      retry_ = std::make_unique<asio::steady_timer>(ioc_, std::chrono::milliseconds(50));
      retry_->async_wait([this](beast::error_code) { accept(); });
      return;
    }
    // The session keeps itself alive through the shared_ptr its handlers hold; accepting resumes
    // at once for the next client.
    std::make_shared<Session>(std::move(socket), *this)->start();
    accept();
  });
}

// ------------------------------------------------------------ start-up

Viewer::~Viewer() = default;

const AppState& Viewer::state() const { return server_->router().state(); }

std::size_t Viewer::connections() const { return server_->connections().load(); }

std::unique_ptr<Viewer> Viewer::start(const ServeArgs& args, const ViewerOptions& options) {
  boost::system::error_code aec;
  const auto address = asio::ip::make_address(args.host, aec);
  // The host must be an IP literal; a name such as "localhost" is refused here.
  if (aec) throw base::make_error("invalid IP address {}", args.host);

  std::error_code ec;
  const fs::path root = fs::canonical(args.dir, ec);
  if (ec)
    throw base::Error(base::text::os_error_text(ec.value()))
        .add_context(fmt::format("cannot open directory {}", base::display(args.dir)));
  // Either an error or a path that is not a folder ends start-up.
  if (!fs::is_directory(root, ec) || ec) throw base::make_error("{} is not a directory", base::display(root));

  AppState state = base::with_context(fmt::format("failed to scan {}", base::display(root)),
                                      [&] { return AppState::create(root, args.audio, options.peak_cache_bytes); });
  // Counted before the state moves into the router; it is shown in the banner.
  const std::size_t count = index_len(*state.index);
  Router router = build_router(std::move(state));

  const tcp::endpoint endpoint(address, args.port);
  // The constructor is private, so make_unique cannot reach it.
  auto viewer = std::unique_ptr<Viewer>(new Viewer());
  viewer->server_ = std::make_unique<Server>(std::move(router), endpoint.protocol(), endpoint, options);
  tcp::endpoint local = viewer->server_->local_endpoint();
  if (local.address().is_unspecified()) local = tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), local.port());
  viewer->url_ = "http://" + Server::endpoint_text(local);
  viewer->port_ = local.port();
  viewer->open_ = args.open;
  if (options.print_banner)
    print_banner(viewer->url_, root, count, options.banner_styles.value_or(stdout_wants_styles()));
  return viewer;
}

void Viewer::run(const Shutdown& shutdown) {
  server_->start();
  // The server already accepts, so the browser's first request can be answered.
  if (open_) launch_browser_detached(url_);
  shutdown.wait();
  server_->stop();
}

void serve_command(const ServeArgs& args) {
  auto viewer = Viewer::start(args);
  // Never sent, so wait blocks for the rest of the process; the throw below runs only if wait
  // returns.
  const Shutdown never;
  viewer->run(never);
  throw base::Error("server error");
}

void serve_task(const fs::path& dir, const std::optional<fs::path>& audio, std::uint16_t port, bool open,
                const Shutdown& shutdown) {
  // This form always binds 127.0.0.1.
  ServeArgs args{.dir = dir, .port = port, .host = "127.0.0.1", .open = open, .audio = audio};
  auto viewer = Viewer::start(args);
  viewer->run(shutdown);
}

// ------------------------------------------------------------ banner

std::string format_banner(const std::string& url, const fs::path& root, std::size_t count, bool styled) {
  using console::Style;
  std::string out = "\n";
  out += fmt::format("  {} {}\n", console::styled(Style::Bold, "lumra", styled),
                     console::styled(Style::Dim, "viewer", styled));
  out += fmt::format("  {}  {} file(s)\n", console::styled(Style::Dim, base::display(root), styled), count);
  out += fmt::format("  {}\n", console::styled(Style::BoldCyan, url, styled));
  out += fmt::format("  {}\n", console::styled(Style::Dim, "Ctrl-C to stop", styled));
  out += "\n";
  return out;
}

void print_banner(const std::string& url, const fs::path& root, std::size_t count, bool styled) {
  const std::string text = format_banner(url, root, count, styled);
  // Flushed so the banner shows even when standard output is a pipe and fully buffered.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool stdout_wants_styles() { return console::styles_wanted(STDOUT_FILENO); }

// ------------------------------------------------------------ browser

namespace {
bool under_wsl() {
  // Computed once, on first use; a static local's initialisation runs only once even across
  // threads.
  static const bool wsl = [] {
    std::ifstream in("/proc/sys/kernel/osrelease");
    std::string release;
    std::getline(in, release);
    for (char& c : release) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return release.find("microsoft") != std::string::npos;
  }();
  return wsl;
}
}  // namespace

std::vector<std::vector<std::string>> default_browser_launchers() {
  std::vector<std::vector<std::string>> out;
  if (under_wsl())
    out.push_back(
        {"powershell.exe", "-NoProfile", "-NonInteractive", "-Command", "Start-Process $env:LUMRA_OPEN_URL", "--"});
  out.push_back({"xdg-open"});
  out.push_back({"gio", "open"});
  out.push_back({"gnome-open"});
  out.push_back({"kde-open", "--"});
  return out;
}

void launch_browser(const std::string& url, const std::vector<std::vector<std::string>>& launchers) {
  std::optional<base::Error> last;
  for (const auto& launcher : launchers) {
    std::vector<std::string> argv_text = launcher;
    argv_text.push_back(url);
    std::vector<char*> argv;
    // std::string::data gives a writable char* as the spawn API's argv requires.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The URL also goes through the environment for the Windows launcher, which
    // must not see it as command text.
    std::vector<std::string> env_text;
    // Copies the whole environment and adds the URL variable, so each launcher inherits what the
    // server has.
    for (char** e = environ; e && *e; ++e) env_text.emplace_back(*e);
    env_text.push_back("LUMRA_OPEN_URL=" + url);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Launcher output goes to /dev/null so it does not mix with the server's terminal.
    for (int fd = 0; fd <= 2; ++fd)
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawnp searches PATH; a non-zero rc means the launcher could not start, and the next
    // one is tried.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      last = base::Error(base::text::os_error_text(rc)).add_context(fmt::format("cannot start {}", launcher[0]));
      continue;
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The first launcher that starts decides: a failing exit throws without trying the rest. A
    // kill by signal reports 128 plus its number, as in 137 for signal 9.
    throw base::make_error("{} exited with status {}", launcher[0], code);
  }
  // Reports the last start failure; with an empty list, the fixed message below.
  if (last) throw *last;
  throw base::Error("no browser launcher configured");
}

void launch_browser_detached(const std::string& url) {
  // The URL is copied into the thread, which outlives this call; any failure is logged, not
  // thrown.
  std::thread([url] {
    try {
      launch_browser(url, default_browser_launchers());
    } catch (const std::exception& e) {
      log::warn(kServerLogTarget, fmt::format("could not open a browser; visit {}", url),
                {{"error", std::string(e.what())}});
    }
  }).detach();
}

}  // namespace lumra::serve
