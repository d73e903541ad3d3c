// telvmon: shows the LM81 hardware monitors through libtelv's sixteen functions, and sets their
// limits. `telvmon --simulate` runs on built-in simulated chips.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "adapters.h"
#include "monitor.h"
#include "options.h"
#include "set_command.h"
#include "simulate.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void OnSignal(int /*signal*/) { stop_requested = 1; }

// Sleeps in short steps so that Ctrl-C ends a watch promptly.
bool WaitReal(uint32_t ms) {
  constexpr uint32_t kStepMs = 50;
  for (uint32_t waited = 0; waited < ms && stop_requested == 0; waited += kStepMs) {
    const uint32_t step = ms - waited < kStepMs ? ms - waited : kStepMs;
    timespec pause{0, static_cast<long>(step) * 1000000L};
    nanosleep(&pause, nullptr);
  }
  return stop_requested == 0;
}

}  // namespace

int main(int argc, char** argv) {
  telvmon::Options options;
  std::string error;
  switch (telvmon::ParseArgs(argc, argv, &options, &error)) {
    case telvmon::ParseResult::kHelp:
      std::fputs(telvmon::kUsage, stdout);
      return 0;
    case telvmon::ParseResult::kUsageError:
      std::fprintf(stderr, "telvmon: %s\n(telvmon --help shows the usage)\n", error.c_str());
      return 2;
    case telvmon::ParseResult::kOk:
      break;
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  if (!options.adapter.empty()) telvmon::ChooseAdapter(options.adapter);
  if (options.adapters) return telvmon::RunAdapters(stdout, stderr);

  // The simulated chips go behind "\\.\SMB0" before the first call of the library.
  if (options.simulate) telvmon::InstallSimulatedChips();
  if (options.set) return telvmon::RunSet(options, stdout, stderr);
  return telvmon::RunMonitor(options, WaitReal, isatty(STDOUT_FILENO) != 0, stdout, stderr);
}
