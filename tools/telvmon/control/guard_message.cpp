/*
 * Packs guard messages into fixed-size buffers and reads them back in the guard: byte 0 holds the
 * kind, then two bytes per chip slot, a presence flag and the value. WaitForServer loops over
 * reads until kDone or a closed pipe, keeping the latest values.
 */
#include "control/guard_message.h"

#include <cstring>

namespace telvmon {

void EncodeGuardMessage(GuardMessage kind, const std::vector<FailsafeValue>& values,
                        uint8_t* message) {
  std::memset(message, 0, kGuardMessageBytes);
  message[0] = static_cast<uint8_t>(kind);
  for (const FailsafeValue& v : values) {
    // Chips outside kFirstChip to kFirstChip + kMaxChips - 1 have no slot and are dropped without
    // notice.
    if (v.chip < kFirstChip || v.chip >= kFirstChip + kMaxChips) continue;
    const size_t slot = static_cast<size_t>(v.chip - kFirstChip);
    message[1 + 2 * slot] = 1;
    message[2 + 2 * slot] = v.value;
  }
}

void EncodeWatchdogMessage(uint32_t seconds, uint8_t* message) {
  EncodeGuardMessage(GuardMessage::kWatchdog, {}, message);
  message[1] = static_cast<uint8_t>(seconds > UINT8_MAX ? 0 : seconds);  // 0 is refused
}

bool WaitForServer(const std::function<size_t(uint8_t* buffer, size_t size)>& read,
                   std::vector<FailsafeValue>* values, GuardWatchdog* watchdog) {
  uint8_t message[kGuardMessageBytes];
  for (;;) {
    size_t have = 0;
    // A read may return part of a message, so bytes are gathered until the whole fixed-size
    // message is in.
    while (have < kGuardMessageBytes) {
      const size_t n = read(message + have, kGuardMessageBytes - have);
      if (n == 0) return false;  // the server is gone
      have += n;
    }
    if (message[0] == static_cast<uint8_t>(GuardMessage::kDone)) return true;
    if (message[0] == static_cast<uint8_t>(GuardMessage::kHeartbeat)) {
      if (watchdog != nullptr) watchdog->beating = true;
      continue;
    }
    if (message[0] == static_cast<uint8_t>(GuardMessage::kWatchdog)) {
      if (message[1] < kMinWatchdogS || message[1] > kMaxWatchdogS) return false;
      if (watchdog != nullptr) watchdog->seconds = message[1];
      continue;
    }
    if (message[0] != static_cast<uint8_t>(GuardMessage::kValues)) return false;
    // A values message replaces the whole list, so a chip missing from it no longer gets a
    // fail-safe value.
    values->clear();
    for (uint8_t slot = 0; slot < kMaxChips; ++slot)
      if (message[1 + 2 * slot] != 0)
        values->push_back({static_cast<uint8_t>(kFirstChip + slot), message[2 + 2 * slot]});
  }
}

}  // namespace telvmon
