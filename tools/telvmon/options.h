// What the command line asks telvmon to do.
#pragma once

#include <cstdint>
#include <string>

namespace telvmon {

inline constexpr uint8_t kFirstChip = 0x2C;
inline constexpr uint8_t kLastChip = 0x2F;
inline constexpr int kMaxChips = 4;

// One write of `telvmon set`, already validated and converted to what the setter takes.
struct SetRequest {
  enum class What : uint8_t { kVoltMin, kVoltMax, kTempLimit, kFanMin, kFanDivisor, kDac };
  What what = What::kDac;
  uint8_t index = 0;      // voltage channel, temperature limit selector or fan
  uint8_t raw = 0;        // the byte or field to write (not for kFanMin)
  uint32_t rpm = 0;       // kFanMin: converted with the fan's divisor, read from the chip
  std::string shown;      // the value as the user gave it, for the report
};

struct Options {
  bool help = false;
  bool simulate = false;
  bool json = false;
  bool raw = false;
  bool once = false;            // one reading, the default; excludes --watch
  bool watch = false;
  uint32_t interval_ms = 2000;  // --watch
  uint32_t count = 0;           // frames to show with --watch; 0 until interrupted
  uint8_t chips[kMaxChips] = {};
  int chip_count = 0;           // 0 after parsing means all four
  bool set = false;
  SetRequest set_request;
  bool adapters = false;        // `telvmon adapters`: list the I2C adapters
  std::string adapter;          // --adapter: the adapter choice for this run; empty: unchanged
};

enum class ParseResult : uint8_t { kOk, kHelp, kUsageError };

// Parses argv[1..]. On a usage error `error` holds one line that says what is wrong.
ParseResult ParseArgs(int argc, const char* const* argv, Options* options, std::string* error);

extern const char kUsage[];

}  // namespace telvmon
