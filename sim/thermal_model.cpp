#include "sim/thermal_model.h"

#include <algorithm>
#include <cmath>

namespace telv::sim {

void ThermalModel::Advance(double seconds, uint8_t dac) {
  constexpr double kStep = 0.05;
  const double drive = dac / 255.0;
  // Whole steps of kStep, counted in integers; the last one is shortened to what is left.
  const uint32_t steps = seconds > 0 ? static_cast<uint32_t>(std::ceil(seconds / kStep)) : 0;
  for (uint32_t step = 0; step < steps; ++step) {
    const double dt = std::clamp(seconds - step * kStep, 0.0, kStep);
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
