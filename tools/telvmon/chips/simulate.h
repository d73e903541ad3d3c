// telvmon --simulate: four simulated LM81 chips with moving readings, the simulated-chip library's
// own. On POSIX they are put behind "\\.\SMB0" through the platform layer's device registration
// before the first call of the library (simulate_posix.cpp; the shipped libtelv.so has no such
// registration); on Windows telvmon.exe runs over telv_sim.dll instead (simulate_windows.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace telvmon {

// --simulate-silence ADDR:SECONDS: the simulated chip at ADDR stops answering after SECONDS.
struct Silence {
  uint8_t addr = 0;  // 0: no chip is silenced
  uint32_t after_ms = 0;
};

// How the simulated chips behave: readings that drift (the demo) or hold still (for tests that
// compare what they read elsewhere), and a chip that falls silent.
struct Simulation {
  bool still = false;
  Silence silence;
  // The timed faults of TELVMON_SIM_SCRIPT are planted. Not in a guard process's copy of the
  // chips: the faults stand for the server's bus, which the guard writes once the server is gone.
  bool scripted = true;
};

// With `still` the readings hold still: every input at its nominal voltage (192 counts), chip
// 0x2c at 40 degrees C up to 0x2f at 43, fan counts 112 (3013 RPM at the demo's divisor 4), no
// status bits. `silence` names a chip that stops answering (every transfer to it fails) once
// that many milliseconds have passed since the chips were installed.
void InstallSimulatedChips(const Simulation& simulation = {});

// TELVMON_SIM_ADAPTER_LOCK names a file that stands for the simulated adapter's node: the
// simulated host is held with an exclusive flock on it while open, as the library holds an
// i2c-dev node, so that two processes on simulated chips contend as two on one adapter do (the
// second gets result 32 while the first holds it). Empty when not set (each process then has
// its own simulated adapter). Read by InstallSimulatedChips.
std::string SimulatedAdapterNode();

// The still temperature of the simulated chip in `slot` (0 for 0x2c).
inline constexpr int kStillCelsius = 40;
inline constexpr uint8_t kStillReading = 192;
inline constexpr uint8_t kStillFanCount = 112;

// Programs a chip's limits through the setters, as `telvmon set` would: voltage limits 10 %
// either side of nominal, fan divisor 4 with a minimum of 1500 RPM, temperature limits of 60
// and 50 degrees C. With the simulated readings this leaves a few alarms to see. Returns 0 or
// the first failing result code.
uint32_t ProgramDemoLimits(uint8_t addr);

}  // namespace telvmon
