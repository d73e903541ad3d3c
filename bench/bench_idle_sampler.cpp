// The sampler with no chip active, over 3 s of real time: how many requests it makes (goal 0) and
// how often it wakes (goal at most once a second). A running sampler always has a chip to read,
// so the benchmark clears the only chip's active flag itself, the state the sampler would see
// between passes if that chip were gone, and sets it again before the release.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "bench_host.h"
#include "chip/chip_state.h"

namespace telv::bench {
namespace {

void BM_IdleSampler(benchmark::State& state) {
  constexpr double kSeconds = 3.0;
  BenchHost bench;
  if (TelvInit(0x2C) != TELV_OK) {
    state.SkipWithError("TelvInit failed");
    return;
  }
  ChipActive[ChipSlot(0x2C)].store(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the pass in progress, if any
  size_t requests = 0;
  uint64_t wakeups = 0;
  for (auto _ : state) {
    const size_t requests_before = bench.host->RequestCount();
    const uint64_t waits_before = platform::Counters().waits_started;
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    requests = bench.host->RequestCount() - requests_before;
    wakeups = platform::Counters().waits_started - waits_before;
  }
  ChipActive[ChipSlot(0x2C)].store(1);
  TelvDeInit(0x2C);
  state.counters["requests_per_s"] = static_cast<double>(requests) / kSeconds;
  state.counters["wakeups_per_s"] = static_cast<double>(wakeups) / kSeconds;
}
BENCHMARK(BM_IdleSampler)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace telv::bench
