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
// virtual machine) moves their difference. Here each iteration times a batch through the library
// and then a batch straight to the host; the library's own cost per transfer is the median over
// the batch pairs of (library batch - host batch) / batch size, in ns, and the ratio the median of
// the batches' ratios. A real SMBus byte read takes about 0.4 ms, so the figure that matters is
// the difference: the library's own work (checks, request block, the count of transfers under
// way, the platform's handle check) on top of the host call.
void BM_TransferInterleaved(benchmark::State& state) {
  constexpr int kBatch = 2000;
  BenchHost bench;
  if (TelvInit(0x2C) != TELV_OK) {
    state.SkipWithError("TelvInit failed");
    return;
  }
  using Clock = std::chrono::steady_clock;
  std::vector<double> ratios;
  std::vector<double> extra_ns;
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
    const double library = std::chrono::duration<double, std::nano>(t1 - t0).count();
    const double host = std::chrono::duration<double, std::nano>(t2 - t1).count();
    ratios.push_back(library / host);
    extra_ns.push_back((library - host) / kBatch);
  }
  if (!ok) state.SkipWithError("a request failed");
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  if (!ratios.empty()) {
    state.counters["ratio"] = median(ratios);
    state.counters["extra_ns"] = median(extra_ns);
  }
  TelvDeInit(0x2C);
}
BENCHMARK(BM_TransferInterleaved)->Iterations(400);

}  // namespace
}  // namespace telv::bench
