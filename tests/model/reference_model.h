// A reference model of what callers and the bus can observe of the library, written from the
// library's documented behaviour and kept apart from its code: the chips' registers, the bus's
// fault rules, the chip lifetime, the sampler's passes on virtual time, the sample cache and each
// chip slot's status window. Applying a step yields what the library must show for it.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "op.h"

namespace telv::model {

inline constexpr uint32_t kBlockSize = 37;

// One request as the bus saw it.
struct BusRequest {
  std::array<uint8_t, kBlockSize> block{};
  uint32_t tick = 0;
  bool failed = false;
};

// What one step shows: the result code and the caller's bytes (for calls), and the requests that
// reached the bus during the step, in order.
struct Observation {
  uint32_t result = 0;
  uint8_t bytes[2] = {0, 0};
  std::vector<BusRequest> requests;
};

class ReferenceModel {
 public:
  explicit ReferenceModel(uint32_t start_tick);

  Observation Apply(const Op& op);

  // State that the library exposes to a white-box check after every step.
  uint8_t init_count() const { return init_count_; }
  uint8_t active(uint8_t slot) const { return active_[slot]; }
  bool device_open() const { return device_open_; }
  // Whether the host has an open handle: in use, or taken out of use by a failed DAC write.
  bool host_open() const { return device_open_; }
  bool sampler_running() const { return sampler_running_; }
  uint8_t cached(uint8_t slot, uint8_t byte) const { return cache_[slot][byte]; }
  bool thread_failure_pending() const { return fail_next_thread_; }
  uint32_t tick() const { return start_tick_ + static_cast<uint32_t>(now_); }

 private:
  struct FaultRule {
    int32_t addr;
    int32_t reg;
    uint8_t dir;  // 0 read, 1 write, 2 either
    uint32_t nth;
    uint32_t seen = 0;
    bool spent = false;
  };
  struct StatusWindow {
    uint8_t first = 0;
    uint8_t second = 0;
    uint32_t deadline = 0;
    bool refresh = true;
  };

  // One transfer. A read fills *value only when it succeeds. With the device closed nothing
  // reaches the bus and the transfer fails.
  bool Transfer(bool write, uint8_t addr, uint8_t reg, uint8_t* value);
  bool Read(uint8_t addr, uint8_t reg, uint8_t* value) { return Transfer(false, addr, reg, value); }
  bool Write(uint8_t addr, uint8_t reg, uint8_t value) { return Transfer(true, addr, reg, &value); }

  uint32_t Call(const Op& op, uint8_t* p0, uint8_t* p1);
  uint32_t Init(uint8_t addr);
  uint32_t Release(uint8_t addr);  // unconditional: the rollback of a failed init
  uint32_t ReleaseIfActive(uint8_t addr);
  void SamplerPass();
  void AdvanceTo(uint64_t target);

  std::array<std::array<uint8_t, 256>, 4> regs_{};
  std::vector<FaultRule> faults_;
  uint32_t open_error_ = 0;
  bool fail_close_ = false;
  bool fail_next_thread_ = false;

  bool device_open_ = false;
  uint8_t init_count_ = 0;
  uint8_t active_[4] = {0, 0, 0, 0};
  bool sampler_running_ = false;
  uint64_t next_pass_ = 0;
  uint8_t cache_[4][11] = {};
  // Whether a slot's cached values count as readings: from the first complete pass after the
  // chip's TelvInit, not after a pass that failed on it; a release leaves it as it is.
  bool counts_[4] = {false, false, false, false};
  StatusWindow status_[4];

  uint32_t start_tick_;
  uint64_t now_ = 0;  // virtual milliseconds since the start
  std::vector<BusRequest>* requests_ = nullptr;
};

}  // namespace telv::model
