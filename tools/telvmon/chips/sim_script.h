// Timed faults for the simulated chips of `telvmon --simulate`, for process tests of serve: the
// file that TELVMON_SIM_SCRIPT names holds one event a line, "<seconds> <action> <chip> [args]",
// the seconds counted from the chips' installation:
//
//   4 temp 0x2c 90          the chip measures 90 degrees C (held back while it is not converting)
//   4 fail 0x2c 0x27 r      transfers to a register fail: r (reads), w (writes) or any
//   6 clear 0x2c            every fault is lifted
//   4 set 0x2c 0x19 0       a register changes behind the server's back
//   4 reset 0x2c            a power-on reset: limits 0x2b-0x3d to 0x00, the DAC to 0xff, the
//                           configuration register to 0x08 (START cleared: conversions stop and
//                           the readings freeze until START is set again)
//   4 flap 0x2c 1000 3500   from then on the status read (0x41) fails for 1000 ms of every 4500
//   4 latency 0x2c 20       each transfer to the chip takes 20 ms (0: no delay again)
//   4 hang 0x2c             a transfer to the chip never returns: the caller is held in it until
//                           a `clear` of a later line is due (or for ever)
//
// Events are applied by the first request after their time (a held transfer applies them too,
// so that a `clear` frees it); each applied event is noted in the DAC log as
// "<ms> <pid> script:<action> <chip>". `clear` lifts the latency and the hang too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/sim_host.h"

namespace telvmon {

class SimScript {
 public:
  using Note = std::function<void(const std::string& what, uint8_t chip)>;
  // Reads the file; a line it does not understand is reported on stderr and skipped.
  SimScript(const std::string& path, Note note);
  // Applies what is due; called after each request to `chip`, outside the host's lock. While
  // the chip hangs, the caller is held here.
  void Run(telv::sim::SimHost* host, uint8_t chip);

 private:
  void RunDueLocked(telv::sim::SimHost* host);

  struct Event {
    int64_t at_ms = 0;
    std::string action;
    uint8_t chip = 0;
    std::vector<long> args;
    bool done = false;
  };
  std::mutex mu_;  // the sampler and the server's thread both make requests
  std::vector<Event> events_;
  std::chrono::steady_clock::time_point start_;
  Note note_;
  // The measured temperature of a chip that does not convert, applied once START is set again.
  int pending_temp_[telv::sim::kSimChips] = {};
  bool has_pending_[telv::sim::kSimChips] = {};
  // A flapping status read.
  uint8_t flap_chip_ = 0;
  int64_t flap_from_ms_ = 0, flap_bad_ms_ = 0, flap_good_ms_ = 0;
  bool flap_bad_ = false;
  // The chips whose transfers never return.
  bool hung_[telv::sim::kSimChips] = {};
};

}  // namespace telvmon
