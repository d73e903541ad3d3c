// The chips of one run of telvmon: initialised, the configuration applied right after TelvInit,
// read into snapshots, released at the end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chips/snapshot.h"
#include "config/config.h"

namespace telvmon {

// TelvInit's result when another process holds the adapter (ERROR_SHARING_VIOLATION).
inline constexpr uint32_t kAdapterInUse = 32;

// True for the result codes that come from opening the device rather than from a chip.
bool IsDeviceError(uint32_t code);

// What a failed open of the adapter means and what to do, in one line.
std::string DeviceErrorText(uint32_t code, bool simulate);

// The chips a run uses: --chip, else the configuration's list, else all four.
std::vector<uint8_t> ChosenChips(const Options& options, const Config& config);

class ChipSession {
 public:
  // Initialises each chip and applies its settings from `config` (on simulated chips, after
  // the demo's own limits).
  ChipSession(std::vector<uint8_t> chips, bool simulate, const Config& config);
  ~ChipSession();
  ChipSession(const ChipSession&) = delete;
  ChipSession& operator=(const ChipSession&) = delete;

  // Non-zero when the adapter could not be opened for any chip: the open's result code.
  uint32_t open_error() const { return open_error_; }
  // Settings of the configuration that could not be applied, one message each.
  const std::vector<std::string>& problems() const { return problems_; }
  bool any_chip_failed() const;
  const std::vector<uint8_t>& chips() const { return chips_; }
  // TelvInit's result for the chip in `slot` of chips().
  uint32_t init_result(size_t slot) const { return init_[slot]; }

  // Reads every chip. Chips that failed to initialise appear with TelvInit's result; when
  // `retry_ms` is set they are initialised again at most that often.
  Snapshot Read();
  void set_retry_ms(uint32_t ms) { retry_ms_ = ms; }

  // Applies new settings to every active chip (a reload); problems() lists what failed.
  void Apply(const Config& config);

 private:
  void InitChip(size_t slot);

  std::vector<uint8_t> chips_;
  std::vector<uint32_t> init_;
  bool simulate_;
  Config config_;
  uint32_t open_error_ = 0;
  std::vector<std::string> problems_;
  uint32_t retry_ms_ = 0;
  int64_t last_retry_ms_ = 0;
};

}  // namespace telvmon
