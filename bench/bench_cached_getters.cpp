// The cached getters against a plain load of one shared byte: the getters add the address and
// selector checks and the call itself, and no bus traffic.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "bench_host.h"

namespace telv::bench {
namespace {

std::atomic<uint8_t> plain_byte{0x42};

void BM_PlainByteLoad(benchmark::State& state) {
  for (auto _ : state) {
    uint8_t value = plain_byte.load();
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_PlainByteLoad);

void BM_TelvTempGet(benchmark::State& state) {
  RunOnInitialisedChip(state, [](uint8_t* v) { return TelvTempGet(0x2C, v); });
}
void BM_TelvVoltGet(benchmark::State& state) {
  RunOnInitialisedChip(state, [](uint8_t* v) { return TelvVoltGet(0x2C, 3, v); });
}
void BM_TelvFanCountGet(benchmark::State& state) {
  RunOnInitialisedChip(state, [](uint8_t* v) { return TelvFanCountGet(0x2C, 1, v); });
}
BENCHMARK(BM_TelvTempGet);
BENCHMARK(BM_TelvVoltGet);
BENCHMARK(BM_TelvFanCountGet);

}  // namespace
}  // namespace telv::bench
