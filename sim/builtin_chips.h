// The four simulated LM81 chips that the simulated-chip library (libtelv_sim.so, telv_sim.dll)
// carries in place of an SMBus host: the chip model of sim/sim_host.h with moving readings, one
// VID code per chip, and limits that hold whatever is written.
#pragma once

#include <cstdint>
#include <memory>

#include "sim/sim_host.h"

namespace telv::sim {

// The VID code (5 bits) each simulated chip reports, chip 0x2C first.
inline constexpr uint8_t kBuiltInVid[kSimChips] = {0x0A, 0x0A, 0x13, 0x05};

// The fan divisor code (2: divide by 4) both fans of every chip start with, so that the simulated
// 2400 to 3000 RPM fall well inside the count's range.
inline constexpr uint8_t kBuiltInFanDivisor = 2;

// A new host with the four chips: motion on, request log off (a long-running application would
// otherwise keep every request), VID codes and fan divisors in registers 0x47 and 0x49.
std::shared_ptr<SimHost> MakeBuiltInChips();

// The one host of this process, made on first use; it lives as long as the process.
std::shared_ptr<SimHost> BuiltInChips();

}  // namespace telv::sim
