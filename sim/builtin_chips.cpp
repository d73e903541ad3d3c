/*
 * Builds the four simulated chips with motion on and logging off, and seeds each chip's VID and
 * fan divisors. BuiltInChips returns one shared host, built on its first call.
 */
#include "sim/builtin_chips.h"

namespace telv::sim {

std::shared_ptr<SimHost> MakeBuiltInChips() {
  auto host = std::make_shared<SimHost>();
  host->SetLogging(false);
  host->SetMotion(true);
  for (uint8_t slot = 0; slot < kSimChips; ++slot) {
    const auto addr = static_cast<uint8_t>(kSimFirstChip + slot);
    // For chip 0x2E, VID 0x13 gives 0x03 | 0x20 | 0x80 = 0xA3 here and 0x01 in register 0x49.
    host->SetReg(addr, 0x47,
                 static_cast<uint8_t>((kBuiltInVid[slot] & 0x0F) | (kBuiltInFanDivisor << 4) |
                                      (kBuiltInFanDivisor << 6)));
    host->SetReg(addr, 0x49, static_cast<uint8_t>(kBuiltInVid[slot] >> 4));
  }
  return host;
}

std::shared_ptr<SimHost> BuiltInChips() {
  static const std::shared_ptr<SimHost> host = MakeBuiltInChips();
  return host;
}

}  // namespace telv::sim
