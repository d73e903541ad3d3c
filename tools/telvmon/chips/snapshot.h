// One reading of the chips: every chip's readings, limits and status, gathered through the
// library's exports, with the time it was taken. Text, JSON, the Prometheus metrics and the
// server all work from this one type.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chips/sensors.h"
#include "chips/units.h"

namespace telvmon {

struct ChipSnapshot {
  uint8_t addr = 0;
  std::string type;         // the chip type the host identified ("lm81"); empty when not known
  uint16_t ignored = 0;     // inputs the configuration hides (chips/sensors.h: SensorBit)
  InputLabels labels;       // the names the configuration gives inputs; empty: the kernel's
  uint32_t result = 0;      // 0, or the result code of the call that failed
  std::string failed_call;  // the export that failed, for the message
  std::string message;      // more about a failure, when there is more to say
  uint8_t in[kVoltageChannels] = {};
  uint8_t in_low[kVoltageChannels] = {};
  uint8_t in_high[kVoltageChannels] = {};
  uint8_t temp = 0;
  uint8_t temp_limit[3] = {};
  uint8_t fan_count[kFans] = {};
  uint8_t fan_limit[kFans] = {};
  uint8_t fan_divisor[kFans] = {};
  uint8_t vid = 0;
  uint8_t status1 = 0;
  uint8_t status2 = 0;
  // When the chip was last read whole, ms since 1970; 0: not yet.
  int64_t sample_ms = 0;
  bool measured = false;  // every reading's getter succeeded in this read (not sampled: false)
};

// A DAC that serve drives with a curve ([control.0xNN]), as the last control step left it.
struct ControlReading {
  uint8_t chip = 0;               // whose DAC
  uint8_t source = 0;             // whose temperature
  bool written = false;           // a value has been written since control began
  uint8_t dac = 0;                // the value last written
  bool failsafe = false;          // the DAC holds the fail-safe value because of a doubt
  bool has_target = false;        // the source's temperature was good in this step
  double target = 0;              // the curve's value at that temperature
  std::string reason;             // why it fails safe
  uint64_t failsafe_entries = 0;  // times it went to the fail-safe value since serve started
};

struct Snapshot {
  int64_t time_ms = 0;       // when the reading was taken, milliseconds since 1970 (UTC)
  std::string adapter;       // where the chips are, for example "SMBus adapter /dev/i2c-0"
  std::string bus;           // the adapter as `sensors` names it in a chip's name: "i2c-0"
  uint32_t open_error = 0;   // non-zero: the adapter could not be opened; no chips then
  std::string open_message;  // what that means and what to do
  std::vector<ChipSnapshot> chips;
  double read_seconds = 0;  // how long reading the chips took
  uint64_t sequence = 0;    // the reader's count of reads: a later read has a higher number
  std::vector<ControlReading> control;  // serve's fan control, one entry per driven DAC
  int8_t guard_up = -1;      // 1: serve's guard process runs; 0: it does not; -1: no control
  int64_t log_dropped = -1;  // serve's log lines dropped on a full queue; -1: not serve
};

// The chip's own registers, each read from the chip: the limits, the fan divisors and the VID
// (register 0x47 read once for both divisors, once more inside TelvVidGet, which also reads
// 0x49). Stops at the first call that fails and records it in `chip`; true when all were read.
bool ReadLimits(uint8_t addr, ChipSnapshot* chip);
// The two status bytes, read from the chip (at most once per 401 ms window of the library).
bool ReadStatus(uint8_t addr, ChipSnapshot* chip);
// The readings from the library's sample cache: no bus traffic.
bool ReadMeasurements(uint8_t addr, ChipSnapshot* chip);

// Reads everything the monitor shows of one initialised chip: status first, then limits and
// readings; stops at the first call that fails.
ChipSnapshot ReadChip(uint8_t addr);

// Register 0x47 as one byte (fan 1 divisor in bits 6-7, fan 0 in bits 4-5, VID bits 0-3), in one
// transfer: TelvFanDivisorGet checks its fan selector only after the read and leaves the whole
// byte for a selector other than 0 or 1. Returns 0 or the read's result code.
uint32_t ReadDivisorRegister(uint8_t addr, uint8_t* byte);

// A chip that could not be initialised: its address and TelvInit's result.
ChipSnapshot FailedChip(uint8_t addr, uint32_t result);

// The chip's name as `sensors` prints it: type, bus and address, "lm81-i2c-0-2c". A chip
// whose type the host does not know is named for the family, lm81.
std::string ChipName(const ChipSnapshot& chip, const std::string& bus);

// Milliseconds since 1970 (UTC), now.
int64_t NowMs();

}  // namespace telvmon
