// serve's fan control: once a second, on the bus owner's fresh snapshot, each driven DAC gets its
// curve's value, or its fail-safe value on any doubt about the source temperature.
//
// Doubt, and the DAC goes to its fail-safe value in the same step:
//   - the source chip's read failed in this step (its status is read from the chip every step,
//     since the cached temperature alone cannot tell a silent chip), or the source is not
//     initialised, or it is not read at all;
//   - the temperature byte lies outside what the chip measures (-55 to 125 degrees C; 0x80).
// Control resumes after kGoodStepsToResume good steps in a row. A failed DAC write releases the
// chip (the library's rule): it is initialised again, its configuration applied, and the
// fail-safe value written first; while it cannot be initialised nothing is written to it (a
// write to a chip that is not initialised would release a chip that was never counted).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chips/snapshot.h"
#include "control/control_section.h"

namespace telvmon {

inline constexpr int kGoodStepsToResume = 3;

// The lowest and highest temperature the chip can measure; a byte outside them is not a
// reading.
inline constexpr int kLowestCelsius = -55;
inline constexpr int kHighestCelsius = 125;

// How the controller reaches the chips: serve passes the library and its chip session, tests
// their own.
struct DacPort {
  std::function<uint32_t(uint8_t chip, uint8_t value)> write;  // TelvDacSet
  std::function<bool(uint8_t chip)> ready;                     // initialised and in use
  std::function<bool(uint8_t chip)> reinit;  // initialise again and apply the configuration
};

class Controller {
 public:
  Controller(std::vector<ControlSection> sections, DacPort port);

  // One control step on a snapshot read in this step; adds the state of each DAC to it.
  void Step(Snapshot* snapshot);

  // A reload: the DACs of sections that are gone get their fail-safe value before control of
  // them ends; new sections start at the next step; kept ones keep their state.
  void Reconfigure(std::vector<ControlSection> sections);

  // Control ends: every DAC gets its fail-safe value. True when every write succeeded.
  bool FailSafeAll();

  const std::vector<ControlSection>& sections() const;

  // What changed since the last call, one line each, for the log.
  std::vector<std::string> TakeEvents();

 private:
  struct Loop {
    ControlSection section;
    ControlReading reading;
    int good = 0;           // good steps in a row
    bool released = false;  // a failed write released the chip
  };
  void StepLoop(Loop* loop, const Snapshot& snapshot);
  // Writes the DAC: on success the reading holds the value; on failure the loop is released.
  // Returns the library's result.
  uint32_t WriteDac(Loop* loop, uint8_t value);
  bool Write(Loop* loop, uint8_t value);
  bool WriteFailsafe(Loop* loop);
  void Doubt(Loop* loop, const std::string& reason);

  std::vector<Loop> loops_;
  std::vector<ControlSection> sections_;
  DacPort port_;
  std::vector<std::string> events_;
};

}  // namespace telvmon
