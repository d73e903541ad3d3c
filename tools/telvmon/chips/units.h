// Conversions of the library's raw register bytes into volts, degrees Celsius and RPM, and back
// for the values that `telvmon set` writes. The library converts nothing; all of it lives here.
#pragma once

#include <cstdint>

namespace telvmon {

inline constexpr int kVoltageChannels = 6;
inline constexpr int kFans = 2;

// A reading of 192 is the channel's nominal voltage.
inline constexpr double kNominalCounts = 192.0;
inline constexpr double kNominalVolts[kVoltageChannels] = {2.7, 2.5, 3.3, 5.0, 12.0, 2.7};
// Channels are the library's; chips/sensors.h has the names, rails and registers.

// RPM = 1,350,000 / (count x 2^divisor code).
inline constexpr double kFanClock = 1350000.0;
inline constexpr uint8_t kFanCountStopped = 255;
inline constexpr uint8_t kFanCountUnreadable = 0;

double Volts(int channel, uint8_t raw);
// The byte for `volts` on `channel`, rounded; false when it lies outside 0 to 255.
bool RawFromVolts(int channel, double volts, uint8_t* raw);
// The largest voltage a byte can express on `channel`.
double MaxVolts(int channel);

// The temperature byte is a signed number of degrees Celsius; the two whole-byte limits take
// -55 to 127.
inline constexpr int kMinLimitCelsius = -55;
inline constexpr int kMaxLimitCelsius = 127;
int Celsius(uint8_t raw);

enum class FanState : uint8_t { kRunning, kStopped, kUnreadable };
struct FanSpeed {
  FanState state;
  uint32_t rpm;  // 0 unless running
};
FanSpeed FanRpm(uint8_t count, uint8_t divisor_code);
// The divisor a 2-bit code stands for: 1, 2, 4 or 8.
uint32_t DivisorOf(uint8_t code);
// The code of a divisor 1, 2, 4 or 8; false for anything else.
bool DivisorCode(uint32_t divisor, uint8_t* code);
// The count that stands for `rpm` at divisor code `code`; false when it is not a count of a
// running fan (1 to 254). MinRpm and MaxRpm give the range a code can express.
bool CountFromRpm(uint32_t rpm, uint8_t code, uint8_t* count);
uint32_t MinRpm(uint8_t code);
uint32_t MaxRpm(uint8_t code);

}  // namespace telvmon
