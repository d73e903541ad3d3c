// What the command line asks telvmon to do.
#pragma once

#include <cstdint>
#include <string>

#include "chips/addresses.h"
#include "chips/settings.h"
#include "chips/simulate.h"

namespace telvmon {

inline constexpr char kDefaultListen[] = "127.0.0.1:9781";
#ifdef _WIN32
inline constexpr char kDefaultConfigText[] = "%ProgramData%\\telv\\telvmon.toml";
#else
inline constexpr char kDefaultConfigText[] = "/etc/telv/telvmon.toml";
#endif

enum class Command : uint8_t { kMonitor, kSet, kServe, kAdapters, kFailsafe, kService };

// `service ACTION`: run is what the Windows service manager starts.
enum class ServiceAction : uint8_t { kInstall, kUninstall, kStart, kStop, kReload, kRun };

struct Options {
  Command command = Command::kMonitor;
  bool simulate = false;
  Simulation simulation;
  bool json = false;
  bool raw = false;
  bool once = false;  // one reading, the default; excludes --watch
  bool watch = false;
  uint32_t interval_ms = 2000;  // --watch
  uint32_t count = 0;           // frames to show with --watch; 0 until interrupted
  uint8_t chips[kMaxChips] = {};
  int chip_count = 0;       // 0 after parsing: --chip not given (the configuration decides)
  std::string adapter;      // --adapter: the SMBus adapter for this run
  std::string config_path;  // --config; empty: the default path
  std::string from_url;     // --from: read from a running `telvmon serve`
  std::string listen = kDefaultListen;  // serve --listen
  SetRequest set_request;
  ServiceAction service_action = ServiceAction::kInstall;
};

enum class ParseResult : uint8_t { kOk, kHelp, kUsageError };

// Parses argv[1..]. `text` receives the help and version text (kHelp) or one line that says what
// is wrong (kUsageError).
ParseResult ParseArgs(int argc, const char* const* argv, Options* options, std::string* text);

}  // namespace telvmon
