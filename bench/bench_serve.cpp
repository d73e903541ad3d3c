// telvmon serve under load: the HTTP server, the snapshot keeper and four simulated chips in one
// process, set up as `telvmon serve` sets them up, so that the simulated host counts every bus
// transfer. Each phase runs for SECONDS on a bus whose transfers take a given time (one at a
// time, as on a real bus):
//   idle        no requests: the library's sampler and the keeper's one snapshot a second;
//   scraped     CLIENTS clients (each its own kept-alive connection) asking for /metrics on a
//               fixed schedule, RATE requests a second in all, gzipped as Prometheus asks;
// with all four chips answering, with chip 0x2d silent (every transfer fails at once), with
// chip 0x2d timing out (every transfer holds the bus for 200 ms, then fails), and with all four
// answering and each chip's DAC under fan control from its own temperature.
// Prints, as a Markdown table, the bus transfers per second (failed ones in brackets), the
// snapshots per second, and the p50/p99/max latency of a scrape.
//
// Usage: telvmon_bench_serve [SECONDS] [CLIENTS] [RATE]   (default 10 8 200)
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "chips/chip_session.h"
#include "commands/serve_command.h"
#include "control/controller.h"
#include "control/session_port.h"
#include "serve/http_server.h"
#include "serve/snapshot_cache.h"
#include "sim/sim_host.h"

namespace {

using Clock = std::chrono::steady_clock;
using telvmon::HttpServer;

constexpr uint8_t kTroubled = 0x2D;
constexpr uint32_t kTimeoutUs = 200000;

enum class Chip : uint8_t { kAnswers, kSilent, kTimesOut, kControlled };

struct Phase {
  std::string bus;
  Chip chip;
  bool scraped;
  size_t transfers = 0;
  size_t failed = 0;
  size_t control = 0;  // DAC writes and read-backs of temperature limit 1 (register 0x39)
  uint64_t snapshots = 0;
  double seconds = 0;
  size_t served = 0;
  size_t refused = 0;
  std::vector<double> latencies;  // ms, sorted
};

double Rate(double count, double seconds) { return count / seconds; }

double Percentile(const std::vector<double>& sorted, double p) {
  return sorted.empty()
             ? 0.0
             : sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 8;
  const int rate = argc > 3 ? std::atoi(argv[3]) : 200;

  auto host = std::make_shared<telv::sim::SimHost>();
  host->SetLogging(false);
  host->SetMotion(true);
  telv::sim::InstallSimHost(host);
  // The fan control's own transfers: DAC writes and read-backs of register 0x39 (which the
  // session reads only with the other limits, at the start and every 300 s).
  std::atomic<size_t> control_transfers{0};
  host->SetRequestHook([&](const telv::sim::Request& request) {
    if ((request.is_write() && request.reg() == 0x19) ||
        (request.is_read() && request.reg() == 0x39))
      ++control_transfers;
  });
  telvmon::Config config;
  telvmon::ChipSession session({0x2C, 0x2D, 0x2E, 0x2F}, true, config);
  session.set_retry_ms(telvmon::kRetryInitMs);
  // Fan control of each chip's DAC from its own temperature, as [control.0x2c] and so on set it
  // up; stepped on each snapshot in the phases that measure it.
  std::vector<telvmon::ControlSection> sections;
  for (const uint8_t chip : {0x2C, 0x2D, 0x2E, 0x2F}) {
    telvmon::ControlSection section;
    section.chip = chip;
    section.sources = {chip};
    section.curve = {{30, 64}, {50, 160}, {70, 255}};
    sections.push_back(section);
  }
  telvmon::Controller controller(sections, telvmon::SessionPort(&session));
  std::atomic<bool> controlled{false};
  telvmon::SnapshotCache cache(
      [&] {
        telvmon::Snapshot snapshot = session.Read();
        if (controlled.load()) controller.Step(&snapshot);
        return snapshot;
      },
      telvmon::kSnapshotPeriodMs);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the sampler's first pass
  cache.Start();                                                 // as telvmon serve runs it
  cache.WaitFirst(10000);
  HttpServer server([&] { return cache.Get(); });
  std::string error;
  if (!server.Bind("127.0.0.1:0", &error)) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return 1;
  }
  server.Start();
  {
    // One request first, so that the clients' library statics are made before the threads.
    httplib::Client warm("127.0.0.1", server.port());
    warm.Get("/metrics");
  }
  const auto period = std::chrono::seconds(seconds);

  auto scrape = [&](Phase* phase) {
    const auto start = Clock::now() + std::chrono::milliseconds(50);
    const auto interval = std::chrono::microseconds(1000000LL * clients / rate);
    const int each = rate * seconds / clients;
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::atomic<size_t> served{0};
    std::atomic<size_t> refused{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        httplib::Client client("127.0.0.1", server.port());
        client.set_keep_alive(true);
        client.set_tcp_nodelay(true);  // as Prometheus' Go client does
        client.set_read_timeout(30, 0);
        // The clients' schedules interleave evenly.
        const auto offset = interval * c / clients;
        for (int i = 0; i < each; ++i) {
          std::this_thread::sleep_until(start + offset + interval * i);
          const auto asked = Clock::now();
          // Asking for gzip, as Prometheus does (cpp-httplib does not ask by itself).
          const httplib::Result result = client.Get("/metrics", {{"Accept-Encoding", "gzip"}});
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
          if (result && result->status == 200) {
            ++served;
            latencies[static_cast<size_t>(c)].push_back(ms);
          } else {
            ++refused;
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    for (const auto& one : latencies)
      phase->latencies.insert(phase->latencies.end(), one.begin(), one.end());
    std::sort(phase->latencies.begin(), phase->latencies.end());
    phase->served = served.load();
    phase->refused = refused.load();
  };

  std::vector<Phase> phases;
  auto measure = [&](const char* bus, uint32_t delay_us, Chip chip, bool scraped) {
    host->ClearFaults();
    host->SetTransferDelay(delay_us);
    host->SetTransferDelay(chip == Chip::kTimesOut ? kTimeoutUs : 0, kTroubled);
    if (chip == Chip::kSilent || chip == Chip::kTimesOut) host->FailAddress(kTroubled);
    controlled.store(chip == Chip::kControlled);
    // A second to settle: the chip's change is seen, a read under way ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Phase phase{bus, chip, scraped};
    const size_t transfers = host->RequestCount();
    const size_t failed = host->FailedCount();
    const uint64_t snapshots = cache.reads();
    const size_t control = control_transfers.load();
    const auto start = Clock::now();
    if (scraped)
      scrape(&phase);
    else
      std::this_thread::sleep_for(period);
    phase.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    phase.transfers = host->RequestCount() - transfers;
    phase.failed = host->FailedCount() - failed;
    phase.snapshots = cache.reads() - snapshots;
    phase.control = control_transfers.load() - control;
    phases.push_back(phase);
  };
  for (const bool scraped : {false, true}) measure("0.4 ms", 400, Chip::kAnswers, scraped);
  for (const bool scraped : {false, true}) measure("0.4 ms", 400, Chip::kControlled, scraped);
  for (const bool scraped : {false, true}) measure("0.4 ms", 400, Chip::kSilent, scraped);
  measure("0.4 ms", 400, Chip::kTimesOut, true);
  for (const bool scraped : {false, true}) measure("20 ms", 20000, Chip::kAnswers, scraped);
  measure("20 ms", 20000, Chip::kControlled, false);
  measure("20 ms", 20000, Chip::kTimesOut, true);
  server.Stop();
  cache.Stop();

  static const char* const kChipWords[] = {"all answer", "0x2d silent", "0x2d times out (200 ms)",
                                           "all answer, each DAC under fan control"};
  std::printf(
      "| bus transfer | chips | scrapes | transfers/s (failed) | snapshots/s | scrape p50 / p99 / "
      "max |\n");
  std::printf("|---|---|---|---|---|---|\n");
  size_t refused = 0;
  for (const Phase& p : phases) {
    char scrapes[64] = "none";
    char latency[96] = "-";
    if (p.scraped) {
      std::snprintf(scrapes, sizeof scrapes, "%.0f/s (%zu failed)", Rate(p.served, p.seconds),
                    p.refused);
      std::snprintf(latency, sizeof latency, "%.2f / %.2f / %.2f ms", Percentile(p.latencies, 0.5),
                    Percentile(p.latencies, 0.99), p.latencies.empty() ? 0.0 : p.latencies.back());
    }
    refused += p.refused;
    std::printf("| %s | %s | %s | %.1f (%.1f) | %.2f | %s |\n", p.bus.c_str(),
                kChipWords[static_cast<int>(p.chip)], scrapes, Rate(p.transfers, p.seconds),
                Rate(p.failed, p.seconds), Rate(p.snapshots, p.seconds), latency);
  }
  std::printf("\n%d s per phase, %d clients on kept-alive connections, %d scrapes/s asked\n",
              seconds, clients, rate);
  for (const Phase& p : phases) {
    if (p.chip != Chip::kControlled) continue;
    std::printf(
        "fan control's own transfers on the %s bus%s: %.2f a second for four DACs, %.2f "
        "for each\n",
        p.bus.c_str(), p.scraped ? ", scraped" : "", Rate(p.control, p.seconds),
        Rate(p.control, p.seconds) / 4);
  }
  return refused == 0 ? 0 : 1;
}
