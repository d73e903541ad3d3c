// VID code and DAC output, read and written on the chip directly.
#include "bus/smbus.h"
#include "chip/chip_state.h"
#include "telv.h"

using namespace telv;

// Bits 0-3 from register 0x47, bit 4 from bit 0 of register 0x49. When the second read fails the
// caller's byte keeps bits 0-3 already stored.
extern "C" uint32_t TELV_CALL TelvVidGet(uint32_t addr_arg, uint8_t* vid) {
  const uint8_t addr = Low8(addr_arg);
  if (!ChipAddrValid(addr)) return TELV_ERROR_INVALID_PARAMETER;
  if (vid == nullptr) return TELV_ERROR_INVALID_PARAMETER;
  uint8_t read = 0;
  if (!ChipRegGet(addr, kRegVidFanDiv, &read)) return TELV_ERROR_IO_DEVICE;
  *vid = static_cast<uint8_t>(read & 0x0F);
  if (!ChipRegGet(addr, kRegVid4, &read)) return TELV_ERROR_IO_DEVICE;
  *vid = static_cast<uint8_t>(*vid | ((read & 0x01) << 4));
  return TELV_OK;
}

// A failed write releases the chip as TelvDeInit does, but only the initialisation the write was
// made under: one that another thread released and made anew meanwhile stays. Other threads may
// be making transfers meanwhile, so a last release here closes the device only once none of them
// holds its handle.
extern "C" uint32_t TELV_CALL TelvDacSet(uint32_t addr_arg, uint32_t value_arg) {
  const uint8_t addr = Low8(addr_arg);
  if (!ChipAddrValid(addr)) return TELV_ERROR_INVALID_PARAMETER;
  const uint32_t init_number = ChipInitNumber[ChipSlot(addr)].load();
  if (ChipRegSet(addr, kRegDac, Low8(value_arg))) return TELV_OK;
  ChipReleaseAfterFailedWrite(addr, init_number);
  return TELV_ERROR_IO_DEVICE;
}
