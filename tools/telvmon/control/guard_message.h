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
#include "control/control_section.h"
#include "control/failsafe_write.h"

namespace telvmon {

// kHeartbeat: the server finished a control step; a guard that hears none for the watchdog's
// time takes the server for stopped or wedged, ends it and writes. kWatchdog: that time, in
// seconds, in the byte after the kind (the [control] table's `watchdog`, sent at the start and
// after each reload).
enum class GuardMessage : uint8_t { kValues = 'V', kDone = 'D', kHeartbeat = 'H', kWatchdog = 'W' };

// The kind, then for each of the four chips whether its DAC is driven and its fail-safe value.
inline constexpr size_t kGuardMessageBytes = 1 + 2 * static_cast<size_t>(kMaxChips);

void EncodeGuardMessage(GuardMessage kind, const std::vector<FailsafeValue>& values,
                        uint8_t* message);
void EncodeWatchdogMessage(uint32_t seconds, uint8_t* message);

// Reads messages with `read` (which returns the bytes read, 0 at the pipe's end or on an error)
// until "done" or the end of the pipe. True for "done"; false when the server is gone, with
// `values` holding the last values it sent. A message of an unknown kind counts as the end:
// the guard then writes the fail-safe values rather than trust the pipe, and so does a watchdog
// time outside kMinWatchdogS to kMaxWatchdogS. `watchdog`, when given, follows the messages as
// they come, so that `read` waits the time in force.
struct GuardWatchdog {
  uint32_t seconds = kDefaultWatchdogS;
  bool beating = false;  // a heartbeat came: the server's start-up is over
  // How long `read` waits for a message before the server counts as gone: the watchdog's time,
  // and before the first heartbeat kStartGraceMs more for the start-up (the adapter opened,
  // the library's first sampling pass), which a watchdog of 1 s would otherwise cut short.
  uint32_t WaitMs() const { return seconds * 1000 + (beating ? 0 : kStartGraceMs); }
  static constexpr uint32_t kStartGraceMs = 5000;
};
bool WaitForServer(const std::function<size_t(uint8_t* buffer, size_t size)>& read,
                   std::vector<FailsafeValue>* values, GuardWatchdog* watchdog = nullptr);

}  // namespace telvmon
