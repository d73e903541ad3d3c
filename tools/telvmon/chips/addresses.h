// The four chip addresses of the bus, 0x2C to 0x2F; tables by chip are indexed from kFirstChip.
#pragma once

#include <cstdint>

namespace telvmon {

inline constexpr uint8_t kFirstChip = 0x2C;
inline constexpr uint8_t kLastChip = 0x2F;
inline constexpr int kMaxChips = 4;

}  // namespace telvmon
