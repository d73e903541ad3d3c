// Writing the fail-safe values from a process that does not run the control loop: the guard
// process after the server ended without writing them, and `telvmon failsafe` (a service
// manager's stop hook, a Windows service's recovery action).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "control/control_section.h"

namespace telvmon {

struct FailsafeValue {
  uint8_t chip = 0;
  uint8_t value = 0;
};

std::vector<FailsafeValue> FailsafeValues(const std::vector<ControlSection>& sections);

// How long the writers wait for a process that still holds the adapter (a server that is
// ending, a guard that is writing).
inline constexpr uint32_t kAdapterWaitMs = 1500;

// One line of what WriteFailsafeValues did, for standard output or, when `error`, for standard
// error.
struct FailsafeLine {
  bool error = false;
  std::string text;
};

// Initialises each chip (waiting up to `wait_ms` while another process still holds the
// adapter), writes its fail-safe value to the DAC and releases it. TelvInit programs its own
// limits, so until the server starts again the chips hold TelvInit's limits rather than the
// file's. A chip that cannot be initialised is not written (a DAC write needs the adapter that
// only an initialised chip opens). Writes nothing but the chips: one line each goes to `lines`,
// to be printed once every value is written, so that an output nobody reads (a full pipe) cannot
// hold back a DAC. True when every value was written.
bool WriteFailsafeValues(const std::vector<FailsafeValue>& values, uint32_t wait_ms,
                         std::vector<FailsafeLine>* lines);

// Prints the lines of WriteFailsafeValues, each to `out` or `err`.
void PrintFailsafeLines(const std::vector<FailsafeLine>& lines, FILE* out, FILE* err);

}  // namespace telvmon
