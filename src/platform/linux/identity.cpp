/*
 * Looks the maker byte up in kMakers, then checks the own-address register. An unknown maker fails
 * first, so when both registers are wrong, `why` names only register 0x3E.
 */
#include "platform/linux/identity.h"

#include <cstdio>

namespace telv::platform::linux_host {

const char* ChipOfMaker(uint8_t maker) {
  for (const Maker& entry : kMakers)
    if (entry.id == maker) return entry.chip;
  return nullptr;
}

bool Identifies(uint8_t address, uint8_t maker, uint8_t own_address, std::string* why) {
  char line[160];
  if (ChipOfMaker(maker) == nullptr) {
    (void)std::snprintf(line, sizeof line,
                        "0x%02x does not identify as an LM81: register 0x3E reads 0x%02x", address,
                        maker);
    *why = line;
    return false;
  }
  // For example, address 0x2c with maker 0x01 and own address 0x2d passes the maker test but fails
  // here.
  if (own_address != address) {
    (void)std::snprintf(line, sizeof line,
                        "0x%02x does not identify as an LM81: register 0x48 reads 0x%02x, "
                        "not its address",
                        address, own_address);
    *why = line;
    return false;
  }
  return true;
}

}  // namespace telv::platform::linux_host
