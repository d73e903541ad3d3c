#include "sim/thermal_model.h"

#include <algorithm>
#include <cmath>

namespace telv::sim {

void ThermalModel::Advance(double seconds, uint8_t dac) {
  constexpr double kStep = 0.05;
  const double drive = dac / 255.0;
  for (double done = 0; done < seconds; done += kStep) {
    const double dt = std::min(kStep, seconds - done);
    fan += (drive - fan) * dt / fan_lag;
    const double conductance = still_cooling + fan_cooling * fan;
    celsius += (heat - conductance * (celsius - ambient)) * dt / capacity;
  }
  seed = seed * 1664525u + 1013904223u;  // a linear congruential generator
  const double uniform = static_cast<double>(seed >> 8) / static_cast<double>(1u << 24);
  measured = celsius + noise * (2.0 * uniform - 1.0);
}

uint8_t ThermalModel::Reading() const {
  const long whole = std::clamp(std::lround(measured), -128L, 127L);
  return static_cast<uint8_t>(static_cast<int8_t>(whole));
}

}  // namespace telv::sim
