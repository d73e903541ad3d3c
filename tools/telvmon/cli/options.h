// What the command line asks telvmon to do.
#pragma once

#include <cstdint>
#include <string>

namespace telvmon {

inline constexpr uint8_t kFirstChip = 0x2C;
inline constexpr uint8_t kLastChip = 0x2F;
inline constexpr int kMaxChips = 4;

inline constexpr char kDefaultListen[] = "127.0.0.1:9781";
#ifdef _WIN32
inline constexpr char kDefaultConfigText[] = "%ProgramData%\\telv\\telvmon.toml";
#else
inline constexpr char kDefaultConfigText[] = "/etc/telv/telvmon.toml";
#endif

// One write of `telvmon set`, already validated and converted to what the setter takes.
struct SetRequest {
  enum class What : uint8_t { kVoltMin, kVoltMax, kTempLimit, kFanMin, kFanDivisor, kDac };
  What what = What::kDac;
  uint8_t index = 0;  // voltage channel, temperature limit selector or fan
  uint8_t raw = 0;    // the byte or field to write (not for kFanMin)
  uint32_t rpm = 0;   // kFanMin: converted with the fan's divisor, read from the chip
  double value = 0;   // the value in the user's unit, as the configuration file keeps it
  std::string shown;  // the value as the user gave it, for the report
};

enum class Command : uint8_t { kMonitor, kSet, kServe, kAdapters, kFailsafe };

// --simulate-silence ADDR:SECONDS: the simulated chip at ADDR stops answering after SECONDS.
struct Silence {
  uint8_t addr = 0;  // 0: no chip is silenced
  uint32_t after_ms = 0;
};

// How the simulated chips behave: readings that drift (the demo) or hold still (for tests that
// compare what they read elsewhere), and a chip that falls silent.
struct Simulation {
  bool still = false;
  Silence silence;
};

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
};

enum class ParseResult : uint8_t { kOk, kHelp, kUsageError };

// Parses argv[1..]. `text` receives the help and version text (kHelp) or one line that says what
// is wrong (kUsageError).
ParseResult ParseArgs(int argc, const char* const* argv, Options* options, std::string* text);

// Parses the words after `set`: WHAT and its one or two values.
bool ParseSetWords(const std::string* words, int count, SetRequest* request, std::string* error);

}  // namespace telvmon
