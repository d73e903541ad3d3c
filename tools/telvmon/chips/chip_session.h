// The chips of one run of telvmon: initialised, the configuration applied right after TelvInit,
// read into snapshots, released at the end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chips/settings.h"
#include "chips/snapshot.h"
#include "os/system.h"

namespace telvmon {

// TelvInit's results for a failed open of the adapter, the system's error codes.
inline constexpr uint32_t kAdapterMissing = 2;  // ERROR_FILE_NOT_FOUND: no such adapter
inline constexpr uint32_t kAdapterDenied = 5;   // ERROR_ACCESS_DENIED: no permission
// ERROR_SHARING_VIOLATION: another process holds the adapter.
inline constexpr uint32_t kAdapterInUse = 32;
// ERROR_BAD_DEVICE: the path is no adapter node; telv did not open it.
inline constexpr uint32_t kNotAnAdapter = 1200;

// True for the result codes that come from opening the device rather than from a chip.
bool IsDeviceError(uint32_t code);

// What a failed open of the adapter means and what to do, in one line.
std::string DeviceErrorText(uint32_t code, bool simulate);
// The same with the adapter's words already at hand (a session keeps them).
std::string DeviceErrorText(uint32_t code, bool simulate, const AdapterWords& adapter);

// How often a session reads the limits, divisors and VID again by itself. It holds the adapter
// exclusively, so they change only when it writes them; the reading again catches a chip that
// was reset behind its back, as the kernel's driver for this family does.
inline constexpr uint32_t kLimitsRefreshMs = 300000;

class ChipSession {
 public:
  // Initialises each chip and applies its settings from `settings` (on simulated chips, after
  // the demo's own limits).
  ChipSession(std::vector<uint8_t> chips, bool simulate, const ChipsSettings& settings);
  ~ChipSession();
  ChipSession(const ChipSession&) = delete;
  ChipSession& operator=(const ChipSession&) = delete;

  // Without a list of chips: keeps only the chips that answered TelvInit (an address where no
  // chip answers, or a device that fails the identity check, is no chip of this session and no
  // error). When no chip answers at all, or the adapter did not open, every chip stays, with its
  // error.
  void KeepPresent();

  // Non-zero when the adapter could not be opened for any chip: the open's result code.
  uint32_t open_error() const { return open_error_; }
  // Settings of the configuration that could not be applied, one message each.
  const std::vector<std::string>& problems() const { return problems_; }
  bool any_chip_failed() const;
  const std::vector<uint8_t>& chips() const { return chips_; }
  // TelvInit's result for the chip in `slot` of chips().
  uint32_t init_result(size_t slot) const { return state_[slot].init; }

  // Reads every chip: its status from the chip, its readings from the library's sample cache,
  // and its limits, divisors and VID only when they are due (the first read, after Apply, after
  // the chip answered again, and every limits_refresh_ms). A chip that answers again after a
  // failure gets its settings written again first, as Apply writes them. A chip's reads stop at its
  // first failure. Chips that failed to initialise appear with TelvInit's result; when `retry_ms`
  // is set they are initialised again at most that often. The snapshot is stamped when the read
  // ends.
  Snapshot Read();
  void set_retry_ms(uint32_t ms) { retry_ms_ = ms; }
  // With `ms` set, a session whose adapter did not open tries it again that often instead of
  // reporting the open's error: each chip appears failed (the adapter's words in its message)
  // until the adapter opens, then the chips are read (without a list, those that answer).
  void set_open_retry_ms(uint32_t ms) { open_retry_ms_ = ms; }
  void set_limits_refresh_ms(uint32_t ms) { limits_refresh_ms_ = ms; }

  // Applies new settings (a reload), writing only what differs from the settings last written
  // to each chip: a setting that is new or has a new value is written (a fan's minimum also
  // when its divisor is written, since the count depends on it); nothing at all for a chip whose
  // settings are the same. A chip that lost a setting, or whose last apply failed, starts from a
  // clean state: every limit that `settings` do not hold goes back to what TelvInit programs (on
  // simulated chips, then the demo's limits), then `settings` are applied. Fan divisors and the
  // DAC, which TelvInit leaves alone, keep their values. The limits are read again only from a
  // chip that was written. problems() lists what failed.
  void Apply(const ChipsSettings& settings);
  // The chips that Apply(settings) would write to, in the order of chips().
  std::vector<uint8_t> ChipsToWrite(const ChipsSettings& settings) const;

  // True when `addr` is one of this session's chips and initialised.
  bool Ready(uint8_t addr) const;
  // A failed DAC write released `addr` (the library's rule for TelvDacSet): the session no
  // longer counts it as initialised, so it neither reads nor releases it again.
  void Released(uint8_t addr, uint32_t result);
  // Initialises `addr` again and applies its settings (after a failed DAC write released it).
  // True when it is initialised.
  bool Reinit(uint8_t addr);

  // What changed since the last call, one line each, for a log: a chip that failed to
  // initialise, was initialised after all, stopped answering or answers again.
  std::vector<std::string> TakeEvents();

 private:
  struct ChipState {
    uint32_t init = 0;           // TelvInit's result
    uint32_t logged_init = 0;    // the result last reported as an event
    bool limits_due = true;      // read the limits at the next Read
    int64_t limits_read_ms = 0;  // when they were last read (steady clock)
    ChipSnapshot limits;         // the last limits, divisors and VID read
    bool down = false;           // the last read failed
    std::string type;            // what the chip identified as when it was initialised
    bool sampled = false;            // the cached readings came once since TelvInit
    ChipSettings written;            // the settings last applied, from TelvInit's state on
    bool written_ok = false;         // and every one of them was written
  };
  // What a reload writes to one chip: nothing, the settings that changed, or everything from
  // TelvInit's state.
  struct ChipPlan {
    bool from_init = false;
    ChipSettings changed;
  };
  ChipPlan PlanChip(size_t slot, const ChipSettings& fresh) const;
  void InitChip(size_t slot);
  void ApplyChip(size_t slot);
  void ApplyFromInitState(size_t slot);
  ChipSnapshot ReadActiveChip(size_t slot, int64_t now_ms);
  void Event(uint8_t addr, const std::string& text);

  std::vector<uint8_t> chips_;
  std::vector<ChipState> state_;
  bool simulate_;
  AdapterWords adapter_;  // the adapter of this session, and its names in snapshots
  std::string adapter_name_;
  std::string bus_name_;
  ChipsSettings settings_;
  uint32_t open_error_ = 0;
  std::vector<std::string> problems_;
  std::vector<std::string> events_;
  uint32_t retry_ms_ = 0;
  uint32_t open_retry_ms_ = 0;
  bool present_only_ = false;  // KeepPresent was asked for
  void RetryOpen(int64_t now_ms);
  uint32_t limits_refresh_ms_ = kLimitsRefreshMs;
  int64_t last_retry_ms_ = 0;
  uint64_t reads_ = 0;
};

}  // namespace telvmon
