// telvmon --simulate on POSIX: the built-in simulated chips go behind "\\.\SMB0" through the
// platform layer's device registration, in this process's statically linked library.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "chips/sim_script.h"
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
  // TELVMON_SIM_DAC_LOG names a file that gets a line for each DAC write that a simulated chip
  // took, and for the silencing of a chip: "<ms since 1970> <pid> dac <chip> <value>" or
  // "<ms> <pid> silence <chip>". Every process on simulated chips appends to it, so a test sees
  // what the server and its guard wrote, and when.
  // Read once, before the simulated chips and the library's threads exist.
  const char* log_path = std::getenv("TELVMON_SIM_DAC_LOG");  // NOLINT(concurrency-mt-unsafe)
  std::shared_ptr<std::FILE> log;
  if (log_path != nullptr && log_path[0] != '\0')
    log.reset(std::fopen(log_path, "a"), [](std::FILE* f) { (void)std::fclose(f); });
  const auto note = [log](const char* what, uint8_t addr, int value) {
    if (!log) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A test's log: a failed write shows as a missing line there.
    (void)std::fprintf(log.get(), "%lld %d %s 0x%02x", static_cast<long long>(ms),
                       static_cast<int>(getpid()), what, addr);
    if (value >= 0) (void)std::fprintf(log.get(), " %d", value);
    (void)std::fputc('\n', log.get());
    (void)std::fflush(log.get());
  };
  // TELVMON_SIM_SCRIPT: timed faults (chips/sim_script.h).
  std::shared_ptr<SimScript> script;
  // Read once, like the log's path, before the library's threads exist.
  if (const char* path = std::getenv("TELVMON_SIM_SCRIPT");  // NOLINT(concurrency-mt-unsafe)
      simulation.scripted && path != nullptr && path[0] != '\0')
    script = std::make_shared<SimScript>(path, [note](const std::string& what, uint8_t chip) {
      note(("script:" + what).c_str(), chip, -1);
    });
  if (silence.addr != 0 || log || script) {
    // The first request after the deadline turns the chip off; the hook runs outside the host's
    // lock, where adding a fault is allowed.
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(silence.after_ms);
    auto silenced = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<telv::sim::SimHost> weak = host;
    host->SetRequestHook([weak, deadline, silenced, note, script,
                          addr = silence.addr](const telv::sim::Request& request) {
      if (request.is_write() && request.reg() == 0x19 && !request.failed)
        note("dac", request.addr(), request.data());
      if (script)
        if (auto h = weak.lock()) script->Run(h.get(), request.addr());
      if (addr == 0 || silenced->load() || std::chrono::steady_clock::now() < deadline) return;
      if (auto h = weak.lock(); h && !silenced->exchange(true)) {
        h->FailAddress(addr);
        note("silence", addr, -1);
      }
    });
  }
  telv::sim::InstallSimHost(host);
}

}  // namespace telvmon
