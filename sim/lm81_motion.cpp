// Moving readings for the chip model: plausible voltages, temperature and fan counts that drift
// with time, and status bits that follow the chip's own limits.
#include <cmath>

#include "sim/sim_host.h"

namespace telv::sim {
namespace {

// Readings sit near three quarters of full scale (192 counts is the nominal voltage).
constexpr uint8_t kReadingRegs[6] = {0x21, 0x20, 0x22, 0x23, 0x24, 0x25};
constexpr uint8_t kLowLimitRegs[6] = {0x2E, 0x2C, 0x30, 0x32, 0x34, 0x36};
constexpr uint8_t kHighLimitRegs[6] = {0x2D, 0x2B, 0x2F, 0x31, 0x33, 0x35};
// Status bits of the six inputs: status 1 bits 1, 0, 2, 3 for registers 0x21, 0x20, 0x22, 0x23;
// status 2 bits 0, 1 for 0x24, 0x25.
constexpr uint8_t kStatusReg[6] = {0x41, 0x41, 0x41, 0x41, 0x42, 0x42};
constexpr uint8_t kStatusBit[6] = {1, 0, 2, 3, 0, 1};

uint8_t Clamp(double value) {
  if (value < 0) return 0;
  if (value > 255) return 255;
  return static_cast<uint8_t>(std::lround(value));
}

}  // namespace

void Lm81Animate(uint8_t chip, std::array<uint8_t, 256>& regs, uint32_t tick) {
  const double t = static_cast<double>(tick) / 1000.0;
  uint8_t status1 = 0;
  uint8_t status2 = 0;
  for (int ch = 0; ch < 6; ++ch) {
    // A slow drift of about 1 % and a quicker ripple, so that successive readings differ.
    double nominal = 192.0 + chip - 1.5;
    if (chip == 2 && ch == 4) nominal = 215.0;  // this chip's 12 V rail runs about 12 % high
    const uint8_t reading = Clamp(nominal + 2.0 * std::sin(t / 7.0 + chip + ch) +
                                  1.0 * std::sin(t * 1.9 + 2.0 * ch + chip));
    regs[kReadingRegs[ch]] = reading;
    if (reading < regs[kLowLimitRegs[ch]] || reading > regs[kHighLimitRegs[ch]]) {
      (kStatusReg[ch] == 0x41 ? status1 : status2) |= static_cast<uint8_t>(1u << kStatusBit[ch]);
    }
  }
  // Temperature in degrees C, a signed byte; the alarm compares it with the limit in 0x39.
  // The last chip runs warmest, around 50 degrees, swinging 3 degrees either way in half a minute.
  const auto temp =
      static_cast<int8_t>(Clamp(38.0 + 4.0 * chip + 3.0 * std::sin(t / 5.0 + chip)));
  regs[0x27] = static_cast<uint8_t>(temp);
  if (temp > static_cast<int8_t>(regs[0x39])) status1 |= 1u << 4;
  // Fans: about 3000 and 2400 rpm; fan 1 of the last chip has stopped (count 255).
  for (int fan = 0; fan < 2; ++fan) {
    const int divisor = (regs[0x47] >> (fan == 0 ? 4 : 6)) & 3;
    const double rpm = (fan == 0 ? 3000.0 : 2400.0) + 60.0 * std::sin(t / 5.0 + chip + fan);
    uint8_t count = Clamp(1350000.0 / (rpm * static_cast<double>(1 << divisor)));
    if (chip == 3 && fan == 1) count = 255;
    regs[0x28 + fan] = count;
    if (count >= regs[0x3B + fan]) status1 |= static_cast<uint8_t>(1u << (6 + fan));
  }
  regs[0x41] = status1;
  regs[0x42] = status2;
}

}  // namespace telv::sim
