// One register transfer through the library (TelvFanLimitGet: checks, request block, device
// control through the platform layer, the host) against the same request block handed straight
// to the simulated host's Control, the cost the library cannot avoid. The host is called directly
// rather than through a second handle because it is opened without sharing: the library holds
// its one handle.
#include <benchmark/benchmark.h>

#include <cstdint>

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

}  // namespace
}  // namespace telv::bench
