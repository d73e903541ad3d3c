// What every benchmark starts from: the library's state at load, the real clock and a simulated
// host behind "\\.\SMB0" whose request log is off, so that it does not grow with the iterations.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "api/test_reset.h"
#include "platform/posix/clock_control.h"
#include "sim/sim_host.h"
#include "telv.h"

namespace telv::bench {

class BenchHost {
 public:
  BenchHost() : host(std::make_shared<sim::SimHost>()) {
    ResetForTests();
    platform::UseRealClock();
    host->SetLogging(false);
    sim::InstallSimHost(host);
  }
  ~BenchHost() {
    ResetForTests();
    sim::InstallSimHost(nullptr);
  }
  BenchHost(const BenchHost&) = delete;
  BenchHost& operator=(const BenchHost&) = delete;

  std::shared_ptr<sim::SimHost> host;
};

// Runs `call` (which fills one byte and returns a result code) in the benchmark loop with chip
// 0x2C initialised and its sampler running; any result but TELV_OK marks the run failed.
template <typename Call>
void RunOnInitialisedChip(benchmark::State& state, Call call) {
  BenchHost bench;
  if (TelvInit(0x2C) != TELV_OK) {
    state.SkipWithError("TelvInit failed");
    return;
  }
  // The cached readings count from the sampler's first complete pass (at most a pause of 1 s
  // and a pass after TelvInit); the timed calls start once they do.
  uint8_t reading = 0;
  for (int wait = 0; wait < 300 && TelvTempGet(0x2C, &reading) != TELV_OK; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  uint8_t value = 0;
  uint32_t result = 0;
  for (auto _ : state) {
    result |= call(&value);
    benchmark::DoNotOptimize(value);
  }
  if (result != TELV_OK) state.SkipWithError("a call failed");
  TelvDeInit(0x2C);
}

}  // namespace telv::bench
