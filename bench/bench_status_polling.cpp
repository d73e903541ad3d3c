// Four threads poll TelvStatusGet as fast as they can for 2 s, each going round the four chip
// addresses. Only the status reads the pollers cause are counted (the sampler's own reads of the
// same registers are not). Every chip's cache is filled before the pollers start, so what is
// measured is the steady state: at most one pair per chip per 401 ms window, that is no two
// refreshes of one chip less than 402 ms apart.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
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
  if (TelvInit(0x2C) != TELV_OK) {
    state.SkipWithError("TelvInit failed");
    return;
  }
  uint8_t first = 0;
  uint8_t second = 0;
  for (uint8_t addr = 0x2C; addr <= 0x2F; ++addr) TelvStatusGet(addr, &first, &second);

  std::atomic<uint64_t> requests{0};
  std::mutex refresh_mu;
  std::vector<uint32_t> refresh_ticks[4];  // when each chip's first status register was read
  bench.host->SetRequestHook([&](const sim::Request& r) {
    if (!polling_thread) return;
    requests.fetch_add(1, std::memory_order_relaxed);
    if (r.reg() != 0x41) return;
    std::lock_guard<std::mutex> lock(refresh_mu);
    refresh_ticks[r.addr() & 3].push_back(r.tick);
  });
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> failures{0};
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> pollers;
    for (int t = 0; t < kThreads; ++t) {
      pollers.emplace_back([&, t] {
        polling_thread = true;
        uint64_t mine = 0;
        uint8_t status1 = 0;
        uint8_t status2 = 0;
        for (uint32_t i = static_cast<uint32_t>(t); !stop.load(std::memory_order_relaxed); ++i) {
          if (TelvStatusGet(0x2C + (i & 3), &status1, &status2) != TELV_OK) failures.fetch_add(1);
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
  // A request's tick is taken when it reaches the host, a little after the caller read the tick
  // count, so a gap can look a few ms shorter than the window. Two refreshes of one window come
  // within the time a caller was held up, far less than half a window apart.
  constexpr uint32_t kDoubleRefreshMs = 200;
  uint32_t shortest_gap = UINT32_MAX;
  uint32_t double_refreshes = 0;
  size_t refreshes = 0;
  for (std::vector<uint32_t>& ticks : refresh_ticks) {
    std::sort(ticks.begin(), ticks.end());
    refreshes += ticks.size();
    for (size_t i = 1; i < ticks.size(); ++i) {
      shortest_gap = std::min(shortest_gap, ticks[i] - ticks[i - 1]);
      if (ticks[i] - ticks[i - 1] <= kDoubleRefreshMs) ++double_refreshes;
    }
  }
  state.counters["calls_per_s"] = static_cast<double>(calls.load()) / kSeconds;
  state.counters["requests_per_s"] = static_cast<double>(requests.load()) / kSeconds;
  state.counters["refreshes_per_chip"] = static_cast<double>(refreshes) / 4.0;
  state.counters["windows_in_run"] = kSeconds / kWindowSeconds;
  state.counters["shortest_refresh_gap_ms"] = shortest_gap;
  state.counters["double_refreshes"] = double_refreshes;
}
BENCHMARK(BM_StatusPolling4Threads)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace telv::bench
