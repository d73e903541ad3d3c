/*
 * Programs a chip's demo limits through the library's setters: voltages, then fans, then
 * temperatures. It stops at the first result that is not TELV_OK and returns it.
 */
#include "chips/simulate.h"

#include "chips/units.h"
#include "telv.h"

namespace telvmon {
namespace {

// Voltage limits sit 10 % either side of nominal: a nominal of 5 V gives 4.5 and 5.5.
constexpr double kLimitSpan = 0.10;
constexpr uint8_t kDemoDivisorCode = 2;  // divisor 4
constexpr uint32_t kDemoFanMinRpm = 1500;
constexpr int8_t kDemoTempLimits[2] = {60, 50};

}  // namespace

uint32_t ProgramDemoLimits(uint8_t addr) {
  for (uint32_t ch = 0; ch < kVoltageChannels; ++ch) {
    uint8_t low = 0;
    uint8_t high = 0;
    const int channel = static_cast<int>(ch);
    RawFromVolts(channel, kNominalVolts[ch] * (1.0 - kLimitSpan), &low);
    RawFromVolts(channel, kNominalVolts[ch] * (1.0 + kLimitSpan), &high);
    if (uint32_t rc = TelvVoltLimitSet(addr, ch, 0, low); rc != TELV_OK) return rc;
    if (uint32_t rc = TelvVoltLimitSet(addr, ch, 1, high); rc != TELV_OK) return rc;
  }
  uint8_t fan_min = 0;
  // One count is computed for the divisor code set below and shared by both fans.
  CountFromRpm(kDemoFanMinRpm, kDemoDivisorCode, &fan_min);
  for (uint32_t fan = 0; fan < kFans; ++fan) {
    if (uint32_t rc = TelvFanDivisorSet(addr, fan, kDemoDivisorCode); rc != TELV_OK) return rc;
    if (uint32_t rc = TelvFanLimitSet(addr, fan, fan_min); rc != TELV_OK) return rc;
  }
  for (uint32_t sel = 0; sel < 2; ++sel) {
    // Going through uint8_t stores a negative limit as its two's complement byte: -5 becomes 251.
    const auto value = static_cast<uint32_t>(static_cast<uint8_t>(kDemoTempLimits[sel]));
    if (uint32_t rc = TelvTempLimitSet(addr, sel, value); rc != TELV_OK) return rc;
  }
  return TELV_OK;
}

}  // namespace telvmon
