// Temperature: the cached reading and the three limit settings.
#include "bus/smbus.h"
#include "chip/chip_state.h"
#include "telv.h"

namespace {

using namespace telv;

// A temperature limit setting: a register, the bits of it that hold the limit, and the range of
// signed values accepted for it. A field narrower than the byte is written by read-modify-write.
struct TempLimit {
  uint8_t reg;
  uint8_t field;
  int8_t min;
  int8_t max;
};

constexpr TempLimit kTempLimits[] = {
    {kRegTempLimit0, 0xFF, -55, 127},
    {kRegTempLimit1, 0xFF, -55, 127},
    {kRegTempLimit2, 0x07, 0, 7},
};
constexpr uint8_t kTempLimitCount = sizeof kTempLimits / sizeof kTempLimits[0];

}  // namespace

extern "C" uint32_t TELV_CALL TelvTempGet(uint32_t addr_arg, uint8_t* temp) {
  const uint8_t addr = Low8(addr_arg);
  if (!ChipAddrValid(addr)) return TELV_ERROR_INVALID_PARAMETER;
  if (temp == nullptr) return TELV_ERROR_INVALID_PARAMETER;
  if (!SampleCounts(ChipSlot(addr))) return TELV_ERROR_IO_DEVICE;
  *temp = SampleCache[ChipSlot(addr)][kSampleTemp].load();
  return TELV_OK;
}

extern "C" uint32_t TELV_CALL TelvTempLimitGet(uint32_t addr_arg, uint32_t sel_arg,
                                               uint8_t* limit) {
  const uint8_t addr = Low8(addr_arg);
  const uint8_t sel = Low8(sel_arg);
  if (!ChipAddrValid(addr)) return TELV_ERROR_INVALID_PARAMETER;
  if (sel >= kTempLimitCount) return TELV_ERROR_INVALID_PARAMETER;
  if (limit == nullptr) return TELV_ERROR_INVALID_PARAMETER;
  const TempLimit& entry = kTempLimits[sel];
  if (!ChipRegGet(addr, entry.reg, limit)) return TELV_ERROR_IO_DEVICE;
  *limit = static_cast<uint8_t>(*limit & entry.field);
  return TELV_OK;
}

extern "C" uint32_t TELV_CALL TelvTempLimitSet(uint32_t addr_arg, uint32_t sel_arg,
                                               uint32_t value_arg) {
  const uint8_t addr = Low8(addr_arg);
  const uint8_t sel = Low8(sel_arg);
  if (!ChipAddrValid(addr)) return TELV_ERROR_INVALID_PARAMETER;
  if (sel >= kTempLimitCount) return TELV_ERROR_INVALID_PARAMETER;
  const TempLimit& entry = kTempLimits[sel];
  const auto value = static_cast<int8_t>(Low8(value_arg));
  if (value < entry.min || value > entry.max) return TELV_ERROR_INVALID_PARAMETER;
  auto byte = static_cast<uint8_t>(value);
  if (entry.field != 0xFF) {
    // Bits outside the field come from the register itself, read first.
    uint8_t read = 0;
    if (!ChipRegGet(addr, entry.reg, &read)) return TELV_ERROR_IO_DEVICE;
    byte = static_cast<uint8_t>((read & ~entry.field) | byte);
  }
  return ChipRegSet(addr, entry.reg, byte) ? TELV_OK : TELV_ERROR_IO_DEVICE;
}
