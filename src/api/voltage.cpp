// Voltages: the six cached readings and each channel's low and high limit.
#include "bus/smbus.h"
#include "chip/chip_state.h"
#include "telv.h"

namespace {

using namespace telv;

// A voltage channel: its byte of the sample record and its limit registers by limit selector
// (0 low, 1 high). Channels 0 and 1 take the chip's inputs in the order 0x21, 0x20.
struct VoltChannel {
  // Index into the slot's sample record, which follows kSampledRegisters, so index 0 holds
  // register 0x21 and index 1 holds 0x20.
  uint8_t sample;
  // Indexed directly by the limit selector, which is checked to be below kVoltLimitSelectors
  // before use.
  uint8_t limit[2];
};

// On the chip each channel's limits sit high then low, so channel 0's low limit is 0x2E and its
// high limit 0x2D.
constexpr VoltChannel kVoltChannels[] = {
    {0, {kRegIn0Low, kRegIn0High}}, {1, {kRegIn1Low, kRegIn1High}},
    {2, {kRegIn2Low, kRegIn2High}}, {3, {kRegIn3Low, kRegIn3High}},
    {4, {kRegIn4Low, kRegIn4High}}, {5, {kRegIn5Low, kRegIn5High}},
};
// Six channels: any channel number from 6 to 255 is rejected.
constexpr uint8_t kVoltChannelCount = sizeof kVoltChannels / sizeof kVoltChannels[0];
constexpr uint8_t kVoltLimitSelectors = 2;

}  // namespace

// Only the low byte of the channel counts: ch_arg 0x100 gives channel 0 and is accepted.
extern "C" uint32_t TELV_CALL TelvVoltGet(uint32_t addr_arg, uint32_t ch_arg, uint8_t* reading) {
  const uint8_t addr = Low8(addr_arg);
  const uint8_t ch = Low8(ch_arg);
  if (!ChipAddrValid(addr)) return TELV_ERROR_INVALID_PARAMETER;
  if (ch >= kVoltChannelCount) return TELV_ERROR_INVALID_PARAMETER;
  if (reading == nullptr) return TELV_ERROR_INVALID_PARAMETER;
  // Makes no transfer. It fails from a new TelvInit until the sampler's first complete pass, and
  // it still serves a released chip's last readings.
  if (!SampleCounts(ChipSlot(addr))) return TELV_ERROR_IO_DEVICE;
  *reading = SampleCache[ChipSlot(addr)][kVoltChannels[ch].sample].load();
  return TELV_OK;
}

extern "C" uint32_t TELV_CALL TelvVoltLimitGet(uint32_t addr_arg, uint32_t ch_arg,
                                               uint32_t sel_arg, uint8_t* limit) {
  const uint8_t addr = Low8(addr_arg);
  const uint8_t ch = Low8(ch_arg);
  const uint8_t sel = Low8(sel_arg);
  if (!ChipAddrValid(addr)) return TELV_ERROR_INVALID_PARAMETER;
  if (sel >= kVoltLimitSelectors) return TELV_ERROR_INVALID_PARAMETER;
  if (ch >= kVoltChannelCount) return TELV_ERROR_INVALID_PARAMETER;
  if (limit == nullptr) return TELV_ERROR_INVALID_PARAMETER;
  // Read from the chip, not the cache; on failure *limit keeps its previous value.
  return ChipRegGet(addr, kVoltChannels[ch].limit[sel], limit) ? TELV_OK : TELV_ERROR_IO_DEVICE;
}

extern "C" uint32_t TELV_CALL TelvVoltLimitSet(uint32_t addr_arg, uint32_t ch_arg,
                                               uint32_t sel_arg, uint32_t value_arg) {
  const uint8_t addr = Low8(addr_arg);
  const uint8_t ch = Low8(ch_arg);
  const uint8_t sel = Low8(sel_arg);
  if (!ChipAddrValid(addr)) return TELV_ERROR_INVALID_PARAMETER;
  if (sel >= kVoltLimitSelectors) return TELV_ERROR_INVALID_PARAMETER;
  if (ch >= kVoltChannelCount) return TELV_ERROR_INVALID_PARAMETER;
  // No range check: the low byte is written whole, so value_arg 0x1FF writes 0xFF.
  return ChipRegSet(addr, kVoltChannels[ch].limit[sel], Low8(value_arg)) ? TELV_OK
                                                                         : TELV_ERROR_IO_DEVICE;
}
