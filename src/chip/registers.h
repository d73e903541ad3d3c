// The LM81 registers the library uses, and the fixed sequence that initialises a chip.
#pragma once

#include <cstdint>

namespace telv {

// Register map.
enum Lm81Register : uint8_t {
  kRegDac = 0x19,            // DAC output, whole byte
  kRegIn1 = 0x20,            // voltage readings: channel 1 ...
  kRegIn0 = 0x21,            // ... channel 0 (read before 0x20)
  kRegIn2 = 0x22,
  kRegIn3 = 0x23,
  kRegIn4 = 0x24,
  kRegIn5 = 0x25,
  kRegTemp = 0x27,           // temperature reading
  kRegFan0 = 0x28,           // fan counts
  kRegFan1 = 0x29,
  kRegIn1High = 0x2B,        // voltage limits, high then low for each channel
  kRegIn1Low = 0x2C,
  kRegIn0High = 0x2D,
  kRegIn0Low = 0x2E,
  kRegIn2High = 0x2F,
  kRegIn2Low = 0x30,
  kRegIn3High = 0x31,
  kRegIn3Low = 0x32,
  kRegIn4High = 0x33,
  kRegIn4Low = 0x34,
  kRegIn5High = 0x35,
  kRegIn5Low = 0x36,
  kRegSpare37 = 0x37,        // written 0xFF at initialisation only
  kRegTempLimit0 = 0x38,     // temperature limits, selectors 0 and 1: whole signed bytes
  kRegTempLimit1 = 0x39,
  kRegTempLimit2 = 0x3A,     // temperature limit, selector 2: bits 0-2
  kRegFan0Limit = 0x3B,
  kRegFan1Limit = 0x3C,
  kRegConfig = 0x40,
  kRegStatus1 = 0x41,
  kRegStatus2 = 0x42,
  kRegVidFanDiv = 0x47,      // bits 0-3 VID 0-3, bits 4-5 fan 0 divisor, bits 6-7 fan 1 divisor
  kRegVid4 = 0x49,           // bit 0: VID bit 4
  kRegSetup4B = 0x4B,
  kRegSetup4C = 0x4C,
  kRegSetup4D = 0x4D,
};

// Chip addresses: 7-bit SMBus addresses, one chip slot each (address AND 3).
inline constexpr uint8_t kFirstChip = 0x2C;
inline constexpr uint8_t kLastChip = 0x2F;
inline constexpr uint8_t kChipSlots = 4;

// Every argument crosses the interface as 32 bits of which only the low 8 count.
inline constexpr uint8_t Low8(uint32_t arg) { return static_cast<uint8_t>(arg & 0xFF); }

inline constexpr bool ChipAddrValid(uint8_t addr) { return addr >= kFirstChip && addr <= kLastChip; }
inline constexpr uint8_t ChipSlot(uint8_t addr) { return addr & 3; }

// One step of the initialisation sequence: a whole-byte write of `value`, or, when `rmw` is set, a
// read of the register followed by a write of (read AND keep) OR value.
struct InitStep {
  uint8_t reg;
  bool rmw;
  uint8_t keep;
  uint8_t value;
};

// The initialisation sequence, in order: 19 writes and 4 read-modify-writes, 27 transfers.
inline constexpr InitStep kInitSequence[] = {
    {kRegConfig, false, 0, 0x80},
    {kRegIn0High, false, 0, 0xFF}, {kRegIn0Low, false, 0, 0x00},
    {kRegIn1High, false, 0, 0xFF}, {kRegIn1Low, false, 0, 0x00},
    {kRegIn2High, false, 0, 0xFF}, {kRegIn2Low, false, 0, 0x00},
    {kRegIn3High, false, 0, 0xFF}, {kRegIn3Low, false, 0, 0x00},
    {kRegIn4High, false, 0, 0xFF}, {kRegIn4Low, false, 0, 0x00},
    {kRegIn5High, false, 0, 0xFF}, {kRegIn5Low, false, 0, 0x00},
    {kRegSpare37, false, 0, 0xFF},
    {kRegTempLimit0, false, 0, 0xC9},  // -55
    {kRegTempLimit1, false, 0, 0x7F},  // 127
    {kRegTempLimit2, false, 0, 0xC9},
    {kRegFan0Limit, false, 0, 0xFF},
    {kRegFan1Limit, false, 0, 0xFF},
    {kRegSetup4D, true, 0xFF, 0x07},
    {kRegSetup4C, true, 0xFF, 0x01},
    {kRegSetup4B, true, 0xFE, 0x02},
    {kRegConfig, true, 0xF7, 0x01},
};

// The registers the sampler reads into a chip's sample record, in record order.
inline constexpr uint8_t kSampledRegisters[] = {
    kRegIn0, kRegIn1, kRegIn2, kRegIn3, kRegIn4, kRegIn5,
    kRegTemp, kRegFan0, kRegFan1, kRegStatus1, kRegStatus2,
};
inline constexpr uint8_t kSampleRecordSize = sizeof kSampledRegisters;
static_assert(kSampleRecordSize == 11);

// Bytes of the sample record that the getters read.
inline constexpr uint8_t kSampleTemp = 6;
inline constexpr uint8_t kSampleFan0 = 7;

}  // namespace telv
