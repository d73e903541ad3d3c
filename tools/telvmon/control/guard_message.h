// What the server tells its guard process, in fixed-size messages over a pipe: the fail-safe
// values of the DACs it drives now, and at its end "done" (every value is written). A message is
// far smaller than a pipe's atomic write, so it arrives whole. The guard's wait is the same on
// every platform; only the pipe and the process differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "chips/addresses.h"
#include "control/failsafe_write.h"

namespace telvmon {

// kHeartbeat: the server finished a control step; a guard that hears none for the watchdog's
// time takes the server for stopped or wedged, ends it and writes.
enum class GuardMessage : uint8_t { kValues = 'V', kDone = 'D', kHeartbeat = 'H' };

// Seconds without a heartbeat after which the guard ends the server.
inline constexpr uint32_t kWatchdogMs = 5000;

// The kind, then for each of the four chips whether its DAC is driven and its fail-safe value.
inline constexpr size_t kGuardMessageBytes = 1 + 2 * static_cast<size_t>(kMaxChips);

void EncodeGuardMessage(GuardMessage kind, const std::vector<FailsafeValue>& values,
                        uint8_t* message);

// Reads messages with `read` (which returns the bytes read, 0 at the pipe's end or on an error)
// until "done" or the end of the pipe. True for "done"; false when the server is gone, with
// `values` holding the last values it sent. A message of an unknown kind counts as the end:
// the guard then writes the fail-safe values rather than trust the pipe.
bool WaitForServer(const std::function<size_t(uint8_t* buffer, size_t size)>& read,
                   std::vector<FailsafeValue>* values);

}  // namespace telvmon
