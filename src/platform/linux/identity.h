// Whether the chip at an address is one of ours, before anything is written to it.
//
// The chips of this register-compatible family tell who made them in register 0x3E and hold
// their own bus address in register 0x48. A chip is accepted when 0x48 holds its address and
// 0x3E names a maker of the family: the same test the kernel's hwmon driver for the family makes
// before it binds, so a chip that driver would take is a chip the library takes.
#pragma once

#include <cstdint>
#include <string>

namespace telv::platform::linux_host {

inline constexpr uint8_t kRegMaker = 0x3E;
inline constexpr uint8_t kRegOwnAddress = 0x48;
inline constexpr char kForceVariable[] = "TELV_I2C_FORCE";

struct Maker {
  uint8_t id;
  const char* chip;
};

// The makers accepted in register 0x3E, with the part each makes.
inline constexpr Maker kMakers[] = {
    {0x01, "LM81"},     // National Semiconductor
    {0x23, "ADM9240"},  // Analog Devices
    {0xDA, "DS1780"},   // Dallas Semiconductor
};

// The part that the maker byte names, or null when it names none of ours.
const char* ChipOfMaker(uint8_t maker);

// True when the two registers identify a chip of ours at `address`; otherwise `why` says, in one
// line, what the chip does not match.
bool Identifies(uint8_t address, uint8_t maker, uint8_t own_address, std::string* why);

}  // namespace telv::platform::linux_host
