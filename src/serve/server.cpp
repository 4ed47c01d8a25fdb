#include "serve/server.h"

#include <boost/asio.hpp>
#include <utility>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "serve/banner.h"
#include "serve/browser.h"
#include "serve/listener.h"
#include "serve/router.h"

namespace lumra::serve {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

void Shutdown::send() {
  {
    std::lock_guard lock(mutex_);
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
  cv_.wait(lock, [&] { return sent_; });
}

bool Shutdown::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return sent_; });
}

Viewer::~Viewer() = default;

const AppState& Viewer::state() const { return listener_->router().state(); }

std::size_t Viewer::connections() const { return listener_->connections().load(); }

std::unique_ptr<Viewer> Viewer::start(const ServeArgs& args, const ViewerOptions& options) {
  boost::system::error_code aec;
  const auto address = asio::ip::make_address(args.host, aec);
  if (aec) throw base::make_error("invalid IP address {}", args.host);

  std::error_code ec;
  const fs::path root = fs::canonical(args.dir, ec);
  if (ec)
    throw base::Error(base::text::os_error_text(ec.value()))
        .add_context(fmt::format("cannot open directory {}", base::display(args.dir)));
  if (!fs::is_directory(root, ec) || ec) throw base::make_error("{} is not a directory", base::display(root));

  AppState state = base::with_context(fmt::format("failed to scan {}", base::display(root)),
                                      [&] { return AppState::create(root, args.audio, options.peak_cache_bytes); });
  const std::size_t count = index_len(*state.index);
  Router router = build_router(std::move(state));

  const tcp::endpoint endpoint(address, args.port);
  auto viewer = std::unique_ptr<Viewer>(new Viewer());
  viewer->listener_ = std::make_unique<Listener>(std::move(router), endpoint.protocol(), endpoint, options);
  tcp::endpoint local = viewer->listener_->local_endpoint();
  if (local.address().is_unspecified()) local = tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), local.port());
  viewer->url_ = "http://" + Listener::endpoint_text(local);
  viewer->port_ = local.port();
  viewer->open_ = args.open;
  if (options.print_banner)
    print_banner(viewer->url_, root, count, options.banner_styles.value_or(stdout_wants_styles()));
  return viewer;
}

void Viewer::run(const Shutdown& shutdown) {
  listener_->start();
  if (open_) launch_browser_detached(url_);
  shutdown.wait();
  listener_->stop();
}

void serve_command(const ServeArgs& args) {
  auto viewer = Viewer::start(args);
  const Shutdown never;
  viewer->run(never);
  throw base::Error("server error");
}

void serve_task(const fs::path& dir, const std::optional<fs::path>& audio, std::uint16_t port, bool open,
                const Shutdown& shutdown) {
  ServeArgs args{.dir = dir, .port = port, .host = "127.0.0.1", .open = open, .audio = audio};
  auto viewer = Viewer::start(args);
  viewer->run(shutdown);
}

}  // namespace lumra::serve
