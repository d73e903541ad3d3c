// telvmon: shows the LM81 hardware monitors through libtelv's sixteen functions, sets their
// limits and keeps them in a configuration file, and serves the readings over HTTP.
// `telvmon --simulate` runs on built-in simulated chips.
#include <cstdio>
#include <string>

#include "base/degrees.h"
#include "chips/simulate.h"
#include "cli/options.h"
#include "commands/failsafe_command.h"
#include "commands/monitor.h"
#include "commands/serve_command.h"
#include "commands/service_command.h"
#include "commands/set_command.h"
#include "config/config.h"
#include "control/guard.h"
#include "os/adapters.h"
#include "os/system.h"

int main(int argc, char** argv) {
  telvmon::KeepOutputsInOrder();
  telvmon::Options options;
  std::string text;
  switch (telvmon::ParseArgs(argc, argv, &options, &text)) {
    case telvmon::ParseResult::kHelp:
      std::fputs(text.c_str(), stdout);
      return 0;
    case telvmon::ParseResult::kUsageError:
      // A reader of --json gets its object even for a command line that does not parse.
      for (int arg = 1; arg < argc; ++arg)
        if (std::string(argv[arg]) == "--json") {
          telvmon::FailWithoutReadings(true, text, stdout, stderr);
          std::fputs("(telvmon --help shows the usage)\n", stderr);
          return 2;
        }
      std::fprintf(stderr, "telvmon: %s\n(telvmon --help shows the usage)\n", text.c_str());
      return 2;
    case telvmon::ParseResult::kOk:
      break;
  }
  // A guard process started by `serve` (on Windows) runs with the server's command line: it binds
  // the same library and then only waits for the server.
  const bool guard = telvmon::IsGuardProcess();
  if (!guard) telvmon::InstallSignalHandlers();
  // The degree sign only where the output shows UTF-8 (after the Windows console is switched).
  telvmon::UseDegreeSign(telvmon::OutputIsUtf8());

  telvmon::Config config;
  std::string error;
  const std::string path = telvmon::ConfigPath(options.config_path);
  const bool needs_file = !options.config_path.empty() && options.command != telvmon::Command::kSet;
  const bool uses_file =
      !guard && options.from_url.empty() && options.command != telvmon::Command::kAdapters;
  // Before readings, a monitoring run with --json says its failures as a JSON object too.
  const bool json = options.json && options.command == telvmon::Command::kMonitor;
  if (uses_file && !telvmon::LoadConfig(path, needs_file, &config, &error))
    return telvmon::FailWithoutReadings(json, error, stdout, stderr);
  const std::string& adapter = options.adapter.empty() ? config.adapter : options.adapter;
  if (!adapter.empty())
    telvmon::ChooseAdapter(adapter,
                           options.adapter.empty() ? "the configuration's 'adapter'" : "--adapter");

  // The library (on Windows telv.dll or telv_sim.dll) and, with --simulate, the simulated chips
  // are ready before its first call.
  if (!telvmon::BindLibrary(options.simulate, &error))
    return telvmon::FailWithoutReadings(json, error, stdout, stderr);
  if (options.simulate) {
    telvmon::Simulation simulation = options.simulation;
    simulation.scripted = !guard;
    telvmon::InstallSimulatedChips(simulation);
  }
  if (guard) return telvmon::RunGuardProcess(stderr);
  switch (options.command) {
    case telvmon::Command::kSet:
      return telvmon::RunSet(options, config, stdout, stderr);
    case telvmon::Command::kServe:
      return telvmon::RunServe(options, config, stdout, stderr);
    case telvmon::Command::kAdapters:
      return telvmon::RunAdapters(stdout, stderr);
    case telvmon::Command::kFailsafe:
      return telvmon::RunFailsafe(config, stdout, stderr);
    case telvmon::Command::kService:
      return telvmon::RunServiceCommand(options, config, stdout, stderr);
    case telvmon::Command::kMonitor:
      break;
  }
  return telvmon::RunMonitor(options, config, telvmon::WaitReal, telvmon::IsTerminal(stdout),
                             stdout, stderr);
}
