// One register transfer through the library (TelvFanLimitGet: checks, request block, device
// control through the platform layer, the host) against the same request block handed straight
// to the simulated host's Control, the cost the library cannot avoid. The host is called directly
// rather than through a second handle because it is opened without sharing: the library holds
// its one handle.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "bench_host.h"
#include "bus/smbus.h"

namespace telv::bench {
namespace {

void BM_TransferThroughLibrary(benchmark::State& state) {
  RunOnInitialisedChip(state, [](uint8_t* v) { return TelvFanLimitGet(0x2C, 0, v); });
}
BENCHMARK(BM_TransferThroughLibrary);

void BM_TransferStraightToHost(benchmark::State& state) {
  BenchHost bench;
  if (TelvInit(0x2C) != TELV_OK) {  // the same sampler in the background as above
    state.SkipWithError("TelvInit failed");
    return;
  }
  SmbRequest request;
  bool ok = true;
  for (auto _ : state) {
    SmbRequestFill(&request, kSmbReadByte, 0x2C, 0x3B, 0);
    uint32_t returned = 0;
    ok &= bench.host->Control(kSmbControlCode, request.bytes, kSmbRequestSize, request.bytes,
                              kSmbRequestSize, &returned);
    benchmark::DoNotOptimize(request.bytes[kSmbData]);
  }
  if (!ok) state.SkipWithError("a request failed");
  TelvDeInit(0x2C);
}
BENCHMARK(BM_TransferStraightToHost);

// The two measures above run one after the other, so a machine whose speed drifts (a shared
// virtual machine) moves their ratio. Here each iteration times a batch through the library and
// then a batch straight to the host, and the reported ratio is the median of the batches' ratios.
void BM_TransferRatioInterleaved(benchmark::State& state) {
  constexpr int kBatch = 2000;
  BenchHost bench;
  if (TelvInit(0x2C) != TELV_OK) {
    state.SkipWithError("TelvInit failed");
    return;
  }
  using Clock = std::chrono::steady_clock;
  std::vector<double> ratios;
  SmbRequest request;
  uint8_t value = 0;
  bool ok = true;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) ok &= TelvFanLimitGet(0x2C, 0, &value) == TELV_OK;
    const Clock::time_point t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      SmbRequestFill(&request, kSmbReadByte, 0x2C, 0x3B, 0);
      uint32_t returned = 0;
      ok &= bench.host->Control(kSmbControlCode, request.bytes, kSmbRequestSize, request.bytes,
                                kSmbRequestSize, &returned);
    }
    const Clock::time_point t2 = Clock::now();
    benchmark::DoNotOptimize(value);
    benchmark::DoNotOptimize(request.bytes[kSmbData]);
    ratios.push_back(std::chrono::duration<double>(t1 - t0).count() /
                     std::chrono::duration<double>(t2 - t1).count());
  }
  if (!ok) state.SkipWithError("a request failed");
  if (!ratios.empty()) {
    std::nth_element(ratios.begin(), ratios.begin() + static_cast<long>(ratios.size() / 2),
                     ratios.end());
    state.counters["ratio"] = ratios[ratios.size() / 2];
  }
  TelvDeInit(0x2C);
}
BENCHMARK(BM_TransferRatioInterleaved)->Iterations(400);

}  // namespace
}  // namespace telv::bench
