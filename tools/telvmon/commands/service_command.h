// telvmon service install|uninstall|start|stop|run: telvmon as a Windows service. `run` is what
// the service manager starts: `serve` under the manager, its lines in the event log (or a log
// file where the event log cannot be used).
#pragma once

#include <cstdio>

#include "cli/options.h"
#include "config/config.h"

namespace telvmon {

// The arguments of the service's command line for these options: the global options that
// choose the chips and the file (--config made absolute, --simulate, --adapter, --chip), then
// `command` ("service run", "failsafe").
std::string ServiceArguments(const Options& options, const char* command);

// Returns the exit status: 0 when done, 1 with the message on `err` otherwise.
int RunServiceCommand(const Options& options, const Config& config, FILE* out, FILE* err);

}  // namespace telvmon
