// serve's fan control: once a second, on the bus owner's fresh snapshot, each driven DAC gets its
// curve's value at the hottest of its sources, or its fail-safe value on any doubt.
//
// Doubt, and the DAC goes to its fail-safe value in the same step:
//   - about a source: it is not read by this server, not initialised, its status read (made on
//     the chip every step, since the cached temperature alone cannot tell a silent chip) or any
//     getter of its readings failed in this step (the library answers TELV_ERROR_IO_DEVICE for a
//     value its sampler has not read), or the snapshot is not newer than the last step's;
//   - the temperature byte lies outside what the chip measures (-55 to 125 degrees C; 0x80);
//   - a reading moved by more than the section's max_step since the last step: no chip's
//     temperature does that, a failing sensor or bus does;
//   - a limit register that serve programmed no longer holds its value (read back from each
//     chip of the section every kCheckMs): the chip was reset, which also stops its conversions
//     and freezes its readings, or something else wrote it. The chip is released and initialised
//     afresh, which starts its conversions again, and its settings applied. A chip that answers
//     again after a transfer to it failed (not a cache getter) is initialised afresh too: it may
//     have lost power, and the chip session has written its limits again already, so that the
//     read-back cannot tell;
//   - a DAC write failed: the library released the chip, which is initialised again and gets the
//     fail-safe value first; while it cannot be initialised nothing is written to it.
// Control resumes after a streak of good steps, each reading consistent with the one before:
// kGoodStepsToResume, doubled for each further fail-safe entry within kFlapWindowMs, up to
// kMostGoodStepsToResume, so that a flapping source holds the DAC at its fail-safe value rather
// than swinging it. The DAC value is written again every kRewriteMs even when it does not change,
// since a chip reset or another bus master may have changed it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "chips/snapshot.h"
#include "control/control_section.h"

namespace telvmon {

inline constexpr int kGoodStepsToResume = 3;
inline constexpr int kMostGoodStepsToResume = 60;
inline constexpr int64_t kFlapWindowMs = 300000;
// With steps once a second the rewrite and the read-back come within 5 s.
inline constexpr int64_t kRewriteMs = 4000;
inline constexpr int64_t kCheckMs = 4000;
// The limit read back: temperature limit 1 (register 0x39), which TelvInit, the file or the
// demo programs on every chip serve uses.
inline constexpr uint8_t kCheckedLimit = 1;

// How the controller reaches the chips: serve passes the library and its chip session, tests
// their own.
struct DacPort {
  std::function<uint32_t(uint8_t chip, uint8_t value)> write;  // TelvDacSet
  std::function<bool(uint8_t chip)> ready;                     // initialised and in use
  std::function<bool(uint8_t chip)> reinit;  // initialise again and apply the configuration
  // TelvTempLimitGet(chip, kCheckedLimit): read from the chip.
  std::function<uint32_t(uint8_t chip, uint8_t* limit)> read_limit;
  // Release the chip and initialise it afresh (TelvInit programs it and starts its
  // conversions), then apply the configuration. True when it is initialised.
  std::function<bool(uint8_t chip)> restart;
  std::function<int64_t()> now_ms;  // a steady clock
};

class Controller {
 public:
  Controller(std::vector<ControlSection> sections, DacPort port);

  // One control step on a snapshot read in this step; adds the state of each DAC to it.
  void Step(Snapshot* snapshot);

  // A reload: the DACs of sections that are gone get their fail-safe value before control of
  // them ends; new sections start at the next step; kept ones keep their state. The limits are
  // taken again from the next snapshot, which is read after the new settings are applied.
  void Reconfigure(std::vector<ControlSection> sections);
  // The same when the reload writes to `written` only: a kept section's read-back of a chip that
  // gets nothing written goes on with the value it knows.
  void Reconfigure(std::vector<ControlSection> sections, const std::vector<uint8_t>& written);

  // Control ends: every DAC gets its fail-safe value. True when every write succeeded.
  bool FailSafeAll();

  const std::vector<ControlSection>& sections() const;

  // What changed since the last call, one line each, for the log: one line for each entry into
  // the fail-safe value and each return to the curve, not one for each doubtful step.
  std::vector<std::string> TakeEvents();

 private:
  // A chip of the section whose programmed limit is read back.
  struct Checked {
    uint8_t chip = 0;
    bool known = false;  // `expected` was taken from a snapshot read after the programming
    uint8_t expected = 0;
    int64_t checked_ms = 0;
    bool failing = false;  // a transfer to it failed in the last step (ReadsFailed)
  };
  struct Source {
    uint8_t chip = 0;
    bool has_last = false;
    int last_celsius = 0;
  };
  struct Loop {
    ControlSection section;
    ControlReading reading;
    int good = 0;  // good steps in a row
    int need = kGoodStepsToResume;
    bool released = false;  // a failed write released the chip
    int64_t written_ms = 0;
    uint64_t sequence = 0;  // the snapshot of the last step
    std::vector<Source> sources;
    std::vector<Checked> checked;
    std::deque<int64_t> entries;  // fail-safe entries within kFlapWindowMs
  };
  void StepLoop(Loop* loop, const Snapshot& snapshot, int64_t now);
  std::string ReadSources(Loop* loop, const Snapshot& snapshot, double* hottest);
  std::string CheckLimits(Loop* loop, const Snapshot& snapshot, int64_t now);
  bool Write(Loop* loop, uint8_t value, int64_t now);
  bool WriteFailsafe(Loop* loop, int64_t now);
  void Doubt(Loop* loop, const std::string& reason, int64_t now);
  static void Initialised(Loop* loop, uint8_t chip);
  Loop NewLoop(const ControlSection& section) const;

  std::vector<Loop> loops_;
  std::vector<ControlSection> sections_;
  DacPort port_;
  std::vector<std::string> events_;
};

}  // namespace telvmon
