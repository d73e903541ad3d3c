// telvmon --simulate on Windows: telvmon.exe runs over telv_sim.dll (BindLibrary in
// system_windows.cpp), which carries the simulated chips itself; there is nothing to install.
#include <cstdio>

#include "chips/simulate.h"

namespace telvmon {

// telv_sim.dll holds its simulated adapter itself: one process at a time has it.
std::string SimulatedAdapterNode() { return {}; }

void InstallSimulatedChips(const Simulation& simulation) {
  if (simulation.silence.addr != 0)
    std::fputs("telvmon: --simulate-silence is not available with telv_sim.dll; ignored\n", stderr);
  if (simulation.still)
    std::fputs("telvmon: --simulate-still is not available with telv_sim.dll; ignored\n", stderr);
}

}  // namespace telvmon
