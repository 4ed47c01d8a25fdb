// Test driver of the viewer for the browser tests and the load benchmark.
//
//   lumra_test_serve serve DIR [--port N] [--audio DIR] [--cache-mb N]
//       Serves DIR on 127.0.0.1, prints "url http://127.0.0.1:PORT" once serving,
//       and stops on SIGINT or SIGTERM.
//   lumra_test_serve make-fixture CORPUS OUT
//       Copies every .wav of CORPUS to OUT (same tree) with a TextGrid beside it
//       whose "words" tier spreads the .lab transcript over the speech and whose
//       "phones" tier splits each word into its letters.
#include <signal.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "base/error.h"
#include "io/textgrid.h"
#include "serve/server.h"

namespace fs = std::filesystem;
using namespace lumra;

namespace {

int run_serve(int argc, char** argv) {
  if (argc < 3) return 2;
  serve::ServeArgs args;
  args.dir = argv[2];
  args.port = 0;
  serve::ViewerOptions options;
  options.print_banner = false;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--port") args.port = static_cast<std::uint16_t>(std::stoi(argv[i + 1]));
    if (flag == "--audio") args.audio = argv[i + 1];
    if (flag == "--cache-mb") options.peak_cache_bytes = std::stoull(argv[i + 1]) << 20;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // inherited by every thread below
  auto viewer = serve::Viewer::start(args, options);
  serve::Shutdown shutdown;
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    shutdown.send();
  });
  std::cout << "url " << viewer->url() << std::endl;
  viewer->run(shutdown);
  waiter.join();
  return 0;
}

std::vector<std::string> words_of(const fs::path& lab) {
  std::ifstream in(lab);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

int make_fixture(int argc, char** argv) {
  if (argc < 4) return 2;
  const fs::path corpus = argv[2];
  const fs::path out = argv[3];
  for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
    if (entry.path().extension() != ".wav") continue;
    const fs::path rel = fs::relative(entry.path(), corpus);
    fs::create_directories((out / rel).parent_path());
    fs::copy_file(entry.path(), out / rel, fs::copy_options::overwrite_existing);
    const audio::Audio audio = audio::load_audio(entry.path());
    const double duration = static_cast<double>(audio.samples.size()) / audio.sample_rate;
    const auto words = words_of(fs::path(entry.path()).replace_extension(".lab"));
    std::size_t letters = 0;
    for (const auto& w : words) letters += w.size();
    const double start = 0.2, end = duration - 0.15;
    io::TextGrid tg;
    tg.xmax = duration;
    io::Tier word_tier{"words", 0, duration, {{0, start, ""}}};
    io::Tier phone_tier{"phones", 0, duration, {{0, start, ""}}};
    double t = start;
    for (const auto& w : words) {
      const double len = (end - start) * static_cast<double>(w.size()) / static_cast<double>(letters);
      word_tier.intervals.push_back({t, t + len, w});
      for (std::size_t k = 0; k < w.size(); ++k) {
        const double a = t + len * static_cast<double>(k) / static_cast<double>(w.size());
        const double b = t + len * static_cast<double>(k + 1) / static_cast<double>(w.size());
        phone_tier.intervals.push_back(
            {a, b, std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(w[k]))))});
      }
      t += len;
    }
    word_tier.intervals.push_back({end, duration, ""});
    phone_tier.intervals.push_back({end, duration, ""});
    tg.tiers = {word_tier, phone_tier};
    tg.write(fs::path(out / rel).replace_extension(".TextGrid"));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "serve") return run_serve(argc, argv);
    if (command == "make-fixture") return make_fixture(argc, argv);
    std::cerr << "usage: lumra_test_serve serve DIR [--port N] [--audio DIR] | make-fixture CORPUS OUT\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}
