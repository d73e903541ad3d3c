// `telvmon failsafe`: writes the fail-safe value of every [control] section's DAC and exits. For
// a service manager's stop hook (systemd's ExecStopPost=) and a Windows service's recovery
// action: it runs after the server has ended, however it ended.
#pragma once

#include <cstdio>

#include "config/config.h"

namespace telvmon {

// 0 when every value was written (or the file drives no DAC), 1 otherwise.
int RunFailsafe(const Config& config, FILE* out, FILE* err);

}  // namespace telvmon
