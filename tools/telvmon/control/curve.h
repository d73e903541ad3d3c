// The fan curve and one control step on it.
#pragma once

#include <cstdint>
#include <vector>

#include "control/control_section.h"

namespace telvmon {

// The curve's DAC value at `celsius`: linear between points, flat outside them.
double CurveAt(const std::vector<CurvePoint>& curve, double celsius);

// The next DAC value from the current one `current`: max(f(t), min(c, f(t + hysteresis))),
// rounded to the nearest integer. It rises with the curve at once and falls only once the
// temperature has dropped by the hysteresis.
uint8_t ControlStep(const std::vector<CurvePoint>& curve, double hysteresis, double celsius,
                    uint8_t current);

}  // namespace telvmon
