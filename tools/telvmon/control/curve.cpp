/*
 * Evaluates a piecewise-linear fan curve, whose points the loop expects in rising temperature
 * order, and derives the next DAC byte from it with hysteresis by evaluating it twice.
 */
#include "control/curve.h"

#include <algorithm>
#include <cmath>

namespace telvmon {

double CurveAt(const std::vector<CurvePoint>& curve, double celsius) {
  if (curve.empty()) return 255;
  if (celsius <= curve.front().celsius) return curve.front().dac;
  if (celsius >= curve.back().celsius) return curve.back().dac;
  for (size_t i = 1; i < curve.size(); ++i) {
    const CurvePoint& a = curve[i - 1];
    const CurvePoint& b = curve[i];
    if (celsius <= b.celsius)
      return a.dac + (b.dac - a.dac) * (celsius - a.celsius) / (b.celsius - a.celsius);
  }
  return curve.back().dac;
}

uint8_t ControlStep(const std::vector<CurvePoint>& curve, double hysteresis, double celsius,
                    uint8_t current) {
  // With points (40, 100) and (60, 200), hysteresis 5 and current 180 at 50 C: f(50)=150,
  // f(55)=175, so the value is max(150, min(180, 175)) = 175.
  const double value =
      std::max(CurveAt(curve, celsius),
               std::min(static_cast<double>(current), CurveAt(curve, celsius + hysteresis)));
  return static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

}  // namespace telvmon
