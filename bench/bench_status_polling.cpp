// Four threads poll TelvStatusGet as fast as they can for 2 s, each going round the four chip
// addresses. Only the status reads the pollers cause are counted (the sampler's own reads of the
// same registers are not): at most one pair per chip per 401 ms window is the goal.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench_host.h"

namespace telv::bench {
namespace {

thread_local bool polling_thread = false;

void BM_StatusPolling4Threads(benchmark::State& state) {
  constexpr int kThreads = 4;
  constexpr double kSeconds = 2.0;
  constexpr double kWindowSeconds = 0.401;
  BenchHost bench;
  std::atomic<uint64_t> requests{0};
  bench.host->SetRequestHook([&requests](const sim::Request&) {
    if (polling_thread) requests.fetch_add(1, std::memory_order_relaxed);
  });
  if (TelvInit(0x2C) != TELV_OK) {
    state.SkipWithError("TelvInit failed");
    return;
  }
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> failures{0};
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> pollers;
    for (int t = 0; t < kThreads; ++t) {
      pollers.emplace_back([&, t] {
        polling_thread = true;
        uint64_t mine = 0;
        uint8_t first = 0;
        uint8_t second = 0;
        for (uint32_t i = static_cast<uint32_t>(t); !stop.load(std::memory_order_relaxed); ++i) {
          if (TelvStatusGet(0x2C + (i & 3), &first, &second) != TELV_OK) failures.fetch_add(1);
          ++mine;
        }
        calls.fetch_add(mine);
      });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    stop.store(true);
    for (std::thread& poller : pollers) poller.join();
  }
  bench.host->SetRequestHook(nullptr);
  TelvDeInit(0x2C);
  if (failures.load() != 0) state.SkipWithError("a status poll failed");
  const double windows = kSeconds / kWindowSeconds;
  state.counters["calls_per_s"] = static_cast<double>(calls.load()) / kSeconds;
  state.counters["requests_per_s"] = static_cast<double>(requests.load()) / kSeconds;
  state.counters["pairs_per_chip_window"] = static_cast<double>(requests.load()) / 2.0 / 4.0 / windows;
}
BENCHMARK(BM_StatusPolling4Threads)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace telv::bench
