/*
 * Splits the two status bytes over the voltage, temperature and fan alarms by walking kAlarmBits,
 * and keeps the set bits that no entry claims in other1 and other2.
 */
#include "chips/alarms.h"

namespace telvmon {

Alarms DecodeAlarms(uint8_t status1, uint8_t status2) {
  Alarms alarms;
  uint8_t claimed1 = 0;
  uint8_t claimed2 = 0;
  for (const AlarmBit& entry : kAlarmBits) {
    // Each entry's bit is claimed whether or not it is set, so other1 and other2 keep only
    // unclaimed set bits.
    const uint8_t mask = static_cast<uint8_t>(1u << entry.bit);
    const bool set = ((entry.status == 1 ? status1 : status2) & mask) != 0;
    (entry.status == 1 ? claimed1 : claimed2) |= mask;
    switch (entry.quantity) {
      case Quantity::kVoltage:
        alarms.voltage[entry.index] = set;
        break;
      case Quantity::kTemperature:
        alarms.temperature = set;
        break;
      case Quantity::kFan:
        alarms.fan[entry.index] = set;
        break;
    }
  }
  alarms.other1 = static_cast<uint8_t>(status1 & ~claimed1);
  alarms.other2 = static_cast<uint8_t>(status2 & ~claimed2);
  return alarms;
}

}  // namespace telvmon
