// telvmon serve: the long-lived owner of the chips. It initialises them once, applies the
// configuration (again on SIGHUP), and serves the readings over HTTP until SIGTERM or Ctrl-C.
#pragma once

#include <cstdint>
#include <cstdio>

#include "cli/options.h"
#include "config/config.h"
#include "os/async_log.h"

namespace telvmon {

// The chips are read at most this often, however many clients ask.
inline constexpr uint32_t kSnapshotPeriodMs = 1000;
// A chip that failed to initialise is tried again this often.
inline constexpr uint32_t kRetryInitMs = 30000;
// How often serve tries again to open an adapter that did not open.
inline constexpr uint32_t kRetryAdapterMs = 5000;

// Returns the exit status: 0 after a stop request, 1 when the adapter cannot be opened or the
// address cannot be bound.
int RunServe(const Options& options, const Config& config, FILE* out, FILE* err);
// The same with every line of serve handed to `sink` (a service's event log, for one) on the
// log's own thread.
int RunServe(const Options& options, const Config& config, const LogSink& sink);

}  // namespace telvmon
