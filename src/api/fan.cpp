// Fans: the cached counts, the limits and the 2-bit divisor fields of register 0x47.
#include "bus/smbus.h"
#include "chip/chip_state.h"
#include "telv.h"

namespace {

using namespace telv;

// A fan: its byte of the sample record, its limit register, and where its divisor field lies in
// register 0x47 (the bits kept on a divisor write, and the field's shift).
struct Fan {
  uint8_t sample;
  uint8_t limit;
  uint8_t divisor_keep;
  uint8_t divisor_shift;
};

constexpr Fan kFans[] = {
    {kSampleFan0, kRegFan0Limit, 0xCF, 4},
    {kSampleFan0 + 1, kRegFan1Limit, 0x3F, 6},
};
constexpr uint8_t kFanCount = sizeof kFans / sizeof kFans[0];
constexpr uint8_t kDivisorMax = 3;

}  // namespace

extern "C" uint32_t TELV_CALL TelvFanCountGet(uint32_t addr_arg, uint32_t fan_arg,
                                              uint8_t* count) {
  const uint8_t addr = Low8(addr_arg);
  const uint8_t fan = Low8(fan_arg);
  if (!ChipAddrValid(addr)) return TELV_ERROR_INVALID_PARAMETER;
  if (fan >= kFanCount) return TELV_ERROR_INVALID_PARAMETER;
  if (count == nullptr) return TELV_ERROR_INVALID_PARAMETER;
  if (!SampleCounts(ChipSlot(addr))) return TELV_ERROR_IO_DEVICE;
  *count = SampleCache[ChipSlot(addr)][kFans[fan].sample].load();
  return TELV_OK;
}

// The fan selector is tested only after the register has been read: with a bad selector the
// caller's byte holds the whole register byte.
extern "C" uint32_t TELV_CALL TelvFanDivisorGet(uint32_t addr_arg, uint32_t fan_arg,
                                                uint8_t* divisor) {
  const uint8_t addr = Low8(addr_arg);
  const uint8_t fan = Low8(fan_arg);
  if (!ChipAddrValid(addr)) return TELV_ERROR_INVALID_PARAMETER;
  if (divisor == nullptr) return TELV_ERROR_INVALID_PARAMETER;
  if (!ChipRegGet(addr, kRegVidFanDiv, divisor)) return TELV_ERROR_IO_DEVICE;
  if (fan >= kFanCount) return TELV_ERROR_INVALID_PARAMETER;
  *divisor = static_cast<uint8_t>((*divisor >> kFans[fan].divisor_shift) & kDivisorMax);
  return TELV_OK;
}

extern "C" uint32_t TELV_CALL TelvFanDivisorSet(uint32_t addr_arg, uint32_t fan_arg,
                                                uint32_t divisor_arg) {
  const uint8_t addr = Low8(addr_arg);
  const uint8_t fan = Low8(fan_arg);
  const uint8_t divisor = Low8(divisor_arg);
  if (!ChipAddrValid(addr)) return TELV_ERROR_INVALID_PARAMETER;
  if (divisor > kDivisorMax) return TELV_ERROR_INVALID_PARAMETER;
  if (fan >= kFanCount) return TELV_ERROR_INVALID_PARAMETER;
  uint8_t read = 0;
  if (!ChipRegGet(addr, kRegVidFanDiv, &read)) return TELV_ERROR_IO_DEVICE;
  const auto byte =
      static_cast<uint8_t>((read & kFans[fan].divisor_keep) | (divisor << kFans[fan].divisor_shift));
  return ChipRegSet(addr, kRegVidFanDiv, byte) ? TELV_OK : TELV_ERROR_IO_DEVICE;
}

extern "C" uint32_t TELV_CALL TelvFanLimitGet(uint32_t addr_arg, uint32_t fan_arg,
                                              uint8_t* limit) {
  const uint8_t addr = Low8(addr_arg);
  const uint8_t fan = Low8(fan_arg);
  if (!ChipAddrValid(addr)) return TELV_ERROR_INVALID_PARAMETER;
  if (fan >= kFanCount) return TELV_ERROR_INVALID_PARAMETER;
  if (limit == nullptr) return TELV_ERROR_INVALID_PARAMETER;
  return ChipRegGet(addr, kFans[fan].limit, limit) ? TELV_OK : TELV_ERROR_IO_DEVICE;
}

extern "C" uint32_t TELV_CALL TelvFanLimitSet(uint32_t addr_arg, uint32_t fan_arg,
                                              uint32_t value_arg) {
  const uint8_t addr = Low8(addr_arg);
  const uint8_t fan = Low8(fan_arg);
  if (!ChipAddrValid(addr)) return TELV_ERROR_INVALID_PARAMETER;
  if (fan >= kFanCount) return TELV_ERROR_INVALID_PARAMETER;
  return ChipRegSet(addr, kFans[fan].limit, Low8(value_arg)) ? TELV_OK : TELV_ERROR_IO_DEVICE;
}
