// Load test of the viewer on loopback: 200 concurrent keep-alive clients for
// 20 s, each request either the waveform peaks of a random recording at a random
// column count or a random 64 KiB byte range of its audio. The server runs in a
// child process with an 8 MiB peak cache, smaller than the ~30 MiB that all
// (recording, column count) pairs would take, so the cache evicts throughout.
//
//   ./build/bench/bench_serve_load
//   LUMRA_LOAD_SECONDS=5 LUMRA_LOAD_CLIENTS=50 ./build/bench/bench_serve_load
//
// Reports requests per second, median and 99th-percentile latency, errors (any
// status other than 200/206, or a broken connection) and the growth of the
// server's resident memory from the end of a 2 s warm-up to the end of the run.
// The run fails when a request fails or when that growth exceeds the cache
// bound plus 32 MiB of allocator slack. Traffic goes to 127.0.0.1 only; the
// loop is bounded in time and stops by itself.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "serve/server.h"

namespace {
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr int kRecordings = 60;
constexpr double kSeconds = 20.0;  // of audio per recording
constexpr std::uint32_t kRate = 16000;
constexpr std::size_t kCacheMiB = 8;
const std::uint32_t kColumns[] = {500, 1000, 2000, 4000, 8000};

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

void write_wav(const fs::path& path, int seed) {
  const std::size_t n = static_cast<std::size_t>(kSeconds * kRate);
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<std::int16_t>(9000 * std::sin(0.01 * (seed + 1) * static_cast<double>(i)) *
                                     std::sin(3.0 * static_cast<double>(i) / kRate));
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(static_cast<std::uint32_t>(36 + n * 2));
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(static_cast<std::uint32_t>(n * 2));
  out.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(n * 2));
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Runs the viewer in a child process; returns its pid and port.
std::pair<pid_t, std::uint16_t> start_server(const fs::path& dir) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
      auto viewer = lumra::serve::Viewer::start({.dir = dir, .port = 0},
                                                {.print_banner = false, .peak_cache_bytes = kCacheMiB << 20});
      lumra::serve::Shutdown shutdown;
      std::thread waiter([&] {
        int sig = 0;
        sigwait(&signals, &sig);
        shutdown.send();
      });
      const std::uint16_t port = viewer->port();
      if (::write(fds[1], &port, sizeof port) != sizeof port) ::_exit(3);
      viewer->run(shutdown);
      waiter.join();
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::uint16_t port = 0;
  if (::read(fds[0], &port, sizeof port) != sizeof port) std::abort();
  ::close(fds[0]);
  return {pid, port};
}

struct ClientResult {
  std::vector<float> latencies_ms;
  std::uint64_t errors = 0;
};

void client(std::uint16_t port, Clock::time_point until, int seed, ClientResult& out) {
  std::mt19937 rng(static_cast<unsigned>(seed));
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  boost::beast::flat_buffer buffer;
  const std::uint64_t audio_bytes = static_cast<std::uint64_t>(kSeconds * kRate) * 2 + 44;
  auto connect = [&] {
    boost::system::error_code ec;
    socket.close(ec);
    socket = asio::ip::tcp::socket(ioc);
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    buffer.clear();
    return !ec;
  };
  if (!connect()) {
    ++out.errors;
    return;
  }
  while (Clock::now() < until) {
    const int id = static_cast<int>(rng() % kRecordings);
    http::request<http::empty_body> req;
    req.version(11);
    req.method(http::verb::get);
    req.set(http::field::host, "127.0.0.1");
    if (rng() % 2 == 0) {
      req.target("/api/peaks/rec" + std::to_string(id) + "?px=" + std::to_string(kColumns[rng() % 5]));
    } else {
      req.target("/api/audio/rec" + std::to_string(id));
      const std::uint64_t start = rng() % (audio_bytes - 65536);
      req.set(http::field::range, "bytes=" + std::to_string(start) + "-" + std::to_string(start + 65535));
    }
    const auto t0 = Clock::now();
    boost::system::error_code ec;
    http::write(socket, req, ec);
    http::response<http::string_body> res;
    if (!ec) http::read(socket, buffer, res, ec);
    const auto t1 = Clock::now();
    if (ec || (res.result_int() != 200 && res.result_int() != 206)) {
      ++out.errors;
      if (ec && !connect()) return;
      continue;
    }
    out.latencies_ms.push_back(std::chrono::duration<float, std::milli>(t1 - t0).count());
  }
}

void BM_ServeLoad(benchmark::State& state) {
  const int seconds = env_int("LUMRA_LOAD_SECONDS", 20);
  const int clients = env_int("LUMRA_LOAD_CLIENTS", 200);
  const fs::path dir = fs::temp_directory_path() / ("lumra_bench_serve_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (int i = 0; i < kRecordings; ++i) write_wav(dir / ("rec" + std::to_string(i) + ".wav"), i);
  const auto [pid, port] = start_server(dir);

  for (auto _ : state) {
    const auto start = Clock::now();
    const auto until = start + std::chrono::seconds(seconds);
    std::vector<ClientResult> results(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
      threads.emplace_back(client, port, until, c + 1, std::ref(results[static_cast<std::size_t>(c)]));
    // Resident memory after the warm-up, and its peak until the end.
    std::this_thread::sleep_for(std::chrono::seconds(std::min(2, seconds / 2)));
    const long warm = rss_kib(pid);
    long peak = warm;
    while (Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      peak = std::max(peak, rss_kib(pid));
    }
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const long end = rss_kib(pid);

    std::vector<float> all;
    std::uint64_t errors = 0;
    for (auto& r : results) {
      all.insert(all.end(), r.latencies_ms.begin(), r.latencies_ms.end());
      errors += r.errors;
    }
    std::sort(all.begin(), all.end());
    const auto pct = [&](double p) {
      return all.empty() ? 0.0
                         : static_cast<double>(all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))]);
    };
    const double growth_mib = static_cast<double>(peak - warm) / 1024.0;
    state.counters["requests"] = static_cast<double>(all.size());
    state.counters["req_per_s"] = static_cast<double>(all.size()) / elapsed;
    state.counters["p50_ms"] = pct(0.50);
    state.counters["p99_ms"] = pct(0.99);
    state.counters["errors"] = static_cast<double>(errors);
    state.counters["rss_warm_mib"] = static_cast<double>(warm) / 1024.0;
    state.counters["rss_end_mib"] = static_cast<double>(end) / 1024.0;
    state.counters["rss_growth_mib"] = growth_mib;
    state.counters["cache_bound_mib"] = static_cast<double>(kCacheMiB);
    if (errors > 0) state.SkipWithError("requests failed");
    if (growth_mib > static_cast<double>(kCacheMiB) + 32.0) state.SkipWithError("memory grew beyond the cache bound");
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  fs::remove_all(dir);
}
BENCHMARK(BM_ServeLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
