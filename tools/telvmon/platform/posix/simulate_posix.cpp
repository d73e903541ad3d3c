// telvmon --simulate on POSIX: the built-in simulated chips go behind "\\.\SMB0" through the
// platform layer's device registration, in this process's statically linked library.
#include <atomic>
#include <chrono>
#include <memory>

#include "chips/simulate.h"
#include "sim/builtin_chips.h"
#include "sim/sim_host.h"

namespace telvmon {

void InstallSimulatedChips(const Simulation& simulation) {
  // The chips of the simulated-chip library (libtelv_sim.so, telv_sim.dll).
  auto host = telv::sim::MakeBuiltInChips();
  if (simulation.still) {
    host->SetMotion(false);
    for (uint8_t slot = 0; slot < telv::sim::kSimChips; ++slot) {
      const auto addr = static_cast<uint8_t>(telv::sim::kSimFirstChip + slot);
      for (uint8_t reg = 0x20; reg <= 0x25; ++reg) host->SetReg(addr, reg, kStillReading);
      host->SetReg(addr, 0x27, static_cast<uint8_t>(kStillCelsius + slot));
      host->SetReg(addr, 0x28, kStillFanCount);
      host->SetReg(addr, 0x29, kStillFanCount);
    }
  }
  const Silence& silence = simulation.silence;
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
