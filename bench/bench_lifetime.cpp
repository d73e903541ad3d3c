// TelvInit of one chip (device open, sampler start, 27 transfers) and the last TelvDeInit (the
// sampler cut short in its 1000 ms pause and joined, device closed), on the real clock. Each is
// timed alone; the other half of the cycle runs outside the measured time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "bench_host.h"

namespace telv::bench {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

void BM_TelvInitFirstChip(benchmark::State& state) {
  BenchHost bench;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    const uint32_t result = TelvInit(0x2C);
    state.SetIterationTime(Seconds(start, Clock::now()));
    if (result != TELV_OK) state.SkipWithError("TelvInit failed");
    TelvDeInit(0x2C);
  }
}
BENCHMARK(BM_TelvInitFirstChip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

void BM_TelvDeInitLast(benchmark::State& state) {
  BenchHost bench;
  for (auto _ : state) {
    if (TelvInit(0x2C) != TELV_OK) state.SkipWithError("TelvInit failed");
    // Let the sampler finish its first pass and settle into its pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const Clock::time_point start = Clock::now();
    const uint32_t result = TelvDeInit(0x2C);
    state.SetIterationTime(Seconds(start, Clock::now()));
    if (result != 1) state.SkipWithError("TelvDeInit did not close the device");
  }
}
BENCHMARK(BM_TelvDeInitLast)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace
}  // namespace telv::bench
