// telvmon serve under load: the HTTP server, the shared snapshot and four simulated chips in one
// process, so that the simulated host counts every bus transfer. Three phases of equal length:
//   idle        no requests: the library's sampler and the server's one snapshot a second;
//   1 scrape/s  one /metrics request a second: what one Prometheus server costs;
//   load        CLIENTS clients (each its own kept-alive connection) asking for /metrics on a
//               fixed schedule, RATE requests a second in all.
// Prints requests served per second, the p50/p99/max latency of a scrape under load, and the
// bus transfers per second of each phase, as a Markdown table.
//
// Usage: telvmon_bench_serve [SECONDS] [CLIENTS] [RATE]   (default 10 8 200)
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "chips/chip_session.h"
#include "serve/http_server.h"
#include "serve/serve.h"
#include "serve/snapshot_cache.h"
#include "sim/sim_host.h"

namespace {

using Clock = std::chrono::steady_clock;
using telvmon::HttpServer;

double Rate(size_t count, double seconds) { return static_cast<double>(count) / seconds; }

struct Phase {
  const char* name;
  size_t transfers = 0;
  size_t snapshots = 0;
  double seconds = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 8;
  const int rate = argc > 3 ? std::atoi(argv[3]) : 200;

  auto host = std::make_shared<telv::sim::SimHost>();
  host->SetLogging(false);
  host->SetMotion(true);
  telv::sim::InstallSimHost(host);
  telvmon::Config config;
  telvmon::ChipSession session({0x2C, 0x2D, 0x2E, 0x2F}, true, config);
  std::mutex chips_mu;
  telvmon::SnapshotCache cache(
      [&] {
        std::lock_guard<std::mutex> lock(chips_mu);
        return session.Read();
      },
      telvmon::kSnapshotPeriodMs);
  cache.Start();  // as telvmon serve runs it
  HttpServer server([&] { return cache.Get(); });
  std::string error;
  if (!server.Bind("127.0.0.1:0", &error)) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return 1;
  }
  server.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the sampler's first pass

  auto measure = [&](const char* name, const std::function<void()>& run) {
    Phase phase{name};
    const size_t transfers = host->RequestCount();
    const uint64_t snapshots = cache.reads();
    const auto start = Clock::now();
    run();
    phase.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    phase.transfers = host->RequestCount() - transfers;
    phase.snapshots = cache.reads() - snapshots;
    return phase;
  };
  const auto period = std::chrono::seconds(seconds);

  const Phase idle = measure("idle", [&] { std::this_thread::sleep_for(period); });
  const Phase single = measure("1 scrape/s", [&] {
    httplib::Client client("127.0.0.1", server.port());
    const auto start = Clock::now();
    for (int i = 0; i < seconds; ++i) {
      std::this_thread::sleep_until(start + std::chrono::seconds(i));
      client.Get("/metrics");
    }
    std::this_thread::sleep_until(start + period);
  });

  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::atomic<size_t> served{0};
  std::atomic<size_t> failed{0};
  const Phase load = measure("load", [&] {
    const auto start = Clock::now() + std::chrono::milliseconds(50);
    const auto interval = std::chrono::microseconds(1000000LL * clients / rate);
    const int each = rate * seconds / clients;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        httplib::Client client("127.0.0.1", server.port());
        client.set_keep_alive(true);
        client.set_tcp_nodelay(true);  // as Prometheus' Go client does
        // The clients' schedules interleave evenly.
        const auto offset = interval * c / clients;
        for (int i = 0; i < each; ++i) {
          std::this_thread::sleep_until(start + offset + interval * i);
          const auto asked = Clock::now();
          const httplib::Result result = client.Get("/metrics");
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
          if (result && result->status == 200) {
            ++served;
            latencies[static_cast<size_t>(c)].push_back(ms);
          } else {
            ++failed;
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
  });
  server.Stop();
  cache.Stop();

  std::vector<double> all;
  for (const auto& one : latencies) all.insert(all.end(), one.begin(), one.end());
  std::sort(all.begin(), all.end());
  auto percentile = [&](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))];
  };

  std::printf("| Measure (%d s per phase, %d clients, %d scrapes/s asked) | Figure |\n", seconds,
              clients, rate);
  std::printf("|---|---|\n");
  std::printf("| requests served per second under load | %.1f (%zu served, %zu failed) |\n",
              Rate(served.load(), load.seconds), served.load(), failed.load());
  std::printf("| scrape latency p50 / p99 / max | %.2f / %.2f / %.2f ms |\n", percentile(0.50),
              percentile(0.99), all.empty() ? 0.0 : all.back());
  for (const Phase* phase : {&idle, &single, &load})
    std::printf("| bus transfers per second, %s | %.1f (%.2f snapshots/s) |\n", phase->name,
                Rate(phase->transfers, phase->seconds), Rate(phase->snapshots, phase->seconds));
  return failed.load() == 0 ? 0 : 1;
}
