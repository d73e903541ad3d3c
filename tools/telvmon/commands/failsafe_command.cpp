/*
 * Drives each configured DAC to its fail-safe value without the server. The exit status reports
 * whether every write succeeded.
 */
#include "commands/failsafe_command.h"

#include "control/failsafe_write.h"

namespace telvmon {

int RunFailsafe(const Config& config, FILE* out, FILE* err) {
  if (config.control.empty()) {
    std::fprintf(out, "telvmon: failsafe: %s has no [control] section; no DAC to write\n",
                 config.path.c_str());
    return 0;
  }
  std::vector<FailsafeLine> lines;
  // Each attempt adds a line to `lines`, whether or not it succeeded.
  const bool all = WriteFailsafeValues(FailsafeValues(config.control), kAdapterWaitMs, &lines);
  PrintFailsafeLines(lines, out, err);
  return all ? 0 : 1;
}

}  // namespace telvmon
