/*
 * Turns raw register bytes into volts, degrees and RPM, and back, using the scales in units.h. The
 * reverse conversions round and refuse any value that does not fit the byte. MinRpm and MaxRpm
 * reuse FanRpm at the slowest and fastest running counts.
 */
#include "chips/units.h"

#include <cmath>

namespace telvmon {

// Channel must be 0 to 5, since it indexes kNominalVolts; on channel 3 a byte of 192 is exactly
// 5.0 V.
double Volts(int channel, uint8_t raw) { return raw / kNominalCounts * kNominalVolts[channel]; }

double MaxVolts(int channel) { return Volts(channel, 255); }

bool RawFromVolts(int channel, double volts, uint8_t* raw) {
  const double counts = std::round(volts / kNominalVolts[channel] * kNominalCounts);
  // The negated test also refuses NaN: 12.5 V on channel 4 gives 200, while 16 V gives 256 and is
  // refused.
  if (!(counts >= 0.0 && counts <= 255.0)) return false;
  *raw = static_cast<uint8_t>(counts);
  return true;
}

int Celsius(uint8_t raw) { return static_cast<int8_t>(raw); }

uint32_t DivisorOf(uint8_t code) { return 1u << (code & 3u); }

bool DivisorCode(uint32_t divisor, uint8_t* code) {
  for (uint8_t c = 0; c < 4; ++c) {
    if (DivisorOf(c) == divisor) {
      *code = c;
      return true;
    }
  }
  return false;
}

FanSpeed FanRpm(uint8_t count, uint8_t divisor_code) {
  if (count == kFanCountStopped) return {FanState::kStopped, 0};
  if (count == kFanCountUnreadable) return {FanState::kUnreadable, 0};
  // Code 2 divides by 4: count 112 gives 1,350,000 / 448, which rounds to 3013 RPM.
  const double rpm = kFanClock / (count * static_cast<double>(DivisorOf(divisor_code)));
  return {FanState::kRunning, static_cast<uint32_t>(std::lround(rpm))};
}

bool CountFromRpm(uint32_t rpm, uint8_t code, uint8_t* count) {
  if (rpm == 0) return false;
  const double counts = std::round(kFanClock / (rpm * static_cast<double>(DivisorOf(code))));
  if (counts < 1.0 || counts > 254.0) return false;
  *count = static_cast<uint8_t>(counts);
  return true;
}

// 254 is the slowest running count and 1 the fastest, so code 0 spans 5315 to 1,350,000 RPM.
uint32_t MinRpm(uint8_t code) { return FanRpm(254, code).rpm; }
uint32_t MaxRpm(uint8_t code) { return FanRpm(1, code).rpm; }

}  // namespace telvmon
