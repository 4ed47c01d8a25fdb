// `lumra serve`: the viewer on the calling thread until Ctrl-C.
#include <chrono>
#include <thread>

#include "base/interrupt.h"
#include "cli/report.h"
#include "cli/runners.h"
#include "serve/server.h"

namespace lumra::cli {

void serve_command(ServeArgs args) {
  const serve::ServeArgs viewer_args{
      .dir = args.dir, .port = args.port, .host = args.host.to_string(), .open = args.open, .audio = args.audio};
  // The banner is styled like the reports: only on a terminal, without NO_COLOR.
  const auto viewer = serve::Viewer::start(viewer_args, {.banner_styles = report_styles()});  // errors end the command
  // The viewer serves until shutdown; Ctrl-C (the command's interrupt flag,
  // looked at every 100 ms) sends it.
  serve::Shutdown shutdown;
  std::thread watcher([&] {
    while (!shutdown.wait_for(std::chrono::milliseconds(100)))
      if (base::interrupt_requested()) shutdown.send();
  });
  struct Join {
    serve::Shutdown& shutdown;
    std::thread& thread;
    ~Join() {
      shutdown.send();
      thread.join();
    }
  } join{shutdown, watcher};
  viewer->run(shutdown);
  base::check_interrupt();
}

}  // namespace lumra::cli
