// telvmon --simulate on POSIX: the built-in simulated chips go behind "\\.\SMB0" through the
// platform layer's device registration, in this process's statically linked library.
#include <atomic>
#include <chrono>
#include <memory>

#include "sim/builtin_chips.h"
#include "sim/sim_host.h"
#include "simulate.h"

namespace telvmon {

void InstallSimulatedChips(const Silence& silence) {
  // The chips of the simulated-chip library (libtelv_sim.so, telv_sim.dll).
  auto host = telv::sim::MakeBuiltInChips();
  if (silence.addr != 0) {
    // The first request after the deadline turns the chip off; the hook runs outside the host's
    // lock, where adding a fault is allowed.
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(silence.after_ms);
    auto silenced = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<telv::sim::SimHost> weak = host;
    host->SetRequestHook([weak, deadline, silenced, addr = silence.addr](const auto&) {
      if (silenced->load() || std::chrono::steady_clock::now() < deadline) return;
      if (auto h = weak.lock(); h && !silenced->exchange(true)) h->FailAddress(addr);
    });
  }
  telv::sim::InstallSimHost(host);
}

}  // namespace telvmon
