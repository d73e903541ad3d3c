// telvmon --simulate: four simulated LM81 chips with moving readings, the simulated-chip library's
// own. On POSIX they are put behind "\\.\SMB0" through the platform layer's device registration
// before the first call of the library (simulate_posix.cpp; the shipped libtelv.so has no such
// registration); on Windows telvmon.exe runs over telv_sim.dll instead (simulate_windows.cpp).
#pragma once

#include <cstdint>

#include "options.h"

namespace telvmon {

// `silence` names a chip that stops answering (every transfer to it fails) once that many
// milliseconds have passed since the chips were installed.
void InstallSimulatedChips(const Silence& silence = {});

// Programs a chip's limits through the setters, as `telvmon set` would: voltage limits 10 %
// either side of nominal, fan divisor 4 with a minimum of 1500 RPM, temperature limits of 60
// and 50 degrees C. With the simulated readings this leaves a few alarms to see. Returns 0 or
// the first failing result code.
uint32_t ProgramDemoLimits(uint8_t addr);

}  // namespace telvmon
