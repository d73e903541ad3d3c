// The fan curve (linear between points, flat outside) and the control step
// max(f(t), min(c, f(t + hysteresis))): it rises with the temperature at once and falls only
// after the temperature has dropped by the hysteresis.
#include <gtest/gtest.h>

#include "control/curve.h"

namespace telvmon {
namespace {

const std::vector<CurvePoint> kCurve = {{40, 64}, {60, 160}, {75, 255}};

TEST(TelvmonControlCurve, LinearBetweenPointsAndFlatOutside) {
  struct Case {
    double celsius;
    double dac;
  };
  const Case cases[] = {
      {-55, 64},           {0, 64},   {40, 64},  {50, 112},  {59, 155.2}, {60, 160},
      {65, 191.666666667}, {75, 255}, {90, 255}, {125, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.celsius);
    EXPECT_NEAR(CurveAt(kCurve, c.celsius), c.dac, 1e-6);
  }
  // A flat stretch between two points of the same value.
  EXPECT_DOUBLE_EQ(CurveAt({{30, 100}, {50, 100}, {70, 200}}, 40), 100);
}

TEST(TelvmonControlCurve, StepRisesAtOnceAndFallsOnlyAfterTheHysteresis) {
  struct Case {
    const char* name;
    double celsius;
    uint8_t current;
    uint8_t next;
  };
  // Hysteresis 3 degrees on kCurve.
  const Case cases[] = {
      {"rises with the curve at once", 50, 64, 112},
      {"rises from a lower value to the curve", 60, 100, 160},
      {"holds while less than the hysteresis lower", 48, 112, 112},  // f(51) = 116.8 > 112
      {"holds exactly at the hysteresis", 47, 112, 112},             // f(50) = 112
      {"falls once the hysteresis is passed", 46, 112, 107},         // f(49) = 107.2
      {"never below the curve", 46, 0, 93},                          // f(46) = 92.8 rounds up
      {"fail-safe value comes down to f(t + h)", 50, 255, 126},      // f(53) = 126.4
      {"flat below the first point", 20, 64, 64},
      {"full above the last point", 80, 64, 255},
      {"rounds to the nearest integer", 41, 64, 69},  // f(41) = 68.8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ControlStep(kCurve, 3, c.celsius, c.current), c.next);
  }
  // Without hysteresis the output is the curve itself, whatever it was.
  EXPECT_EQ(ControlStep(kCurve, 0, 47, 200), 98);
}

}  // namespace
}  // namespace telvmon
