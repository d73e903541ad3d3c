// A simulated SMBus host: what stands behind "\\.\SMB0" in tests, benchmarks and the monitor's
// demo mode. It answers the 37-byte byte-read and byte-write requests on control code 0x222000
// over four LM81 chips (0x2C to 0x2F) modelled as 256 plain register bytes each, records every
// request, and injects faults.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/posix/device.h"
#include "sim/sim_mutex.h"

namespace telv::sim {

inline constexpr uint8_t kSimFirstChip = 0x2C;
inline constexpr uint8_t kSimChips = 4;
inline constexpr uint32_t kSimBlockSize = 37;

enum class Dir : uint8_t { kRead, kWrite, kAny };

// One request as it arrived, and how it ended.
struct Request {
  std::array<uint8_t, kSimBlockSize> block{};  // the input block (first 37 bytes at most)
  uint32_t code = 0;
  uint32_t in_len = 0;
  uint32_t out_len = 0;
  uint32_t tick = 0;          // GetTickCount when it arrived
  bool failed = false;
  bool closed_handle = false; // made on a handle that had been closed

  uint8_t protocol() const { return block[1]; }
  uint8_t addr() const { return block[2]; }
  uint8_t reg() const { return block[3]; }
  uint8_t data() const { return block[5]; }
  bool is_read() const { return block[1] == 5; }
  bool is_write() const { return block[1] == 4; }
};

// Which requests a fault hits: any field left at its default matches everything. With nth = 0
// every matching request fails; with nth = N only the Nth match from now on fails, once.
struct FaultRule {
  int addr = -1;
  int reg = -1;
  Dir dir = Dir::kAny;
  uint32_t nth = 0;
};

class SimHost : public platform::Device {
 public:
  SimHost();

  // The chip model. Addresses outside 0x2C to 0x2F are not on the bus.
  void SetReg(uint8_t addr, uint8_t reg, uint8_t value);
  uint8_t Reg(uint8_t addr, uint8_t reg) const;

  // Faults.
  void AddFault(const FaultRule& rule);
  void FailNth(uint8_t addr, uint8_t reg, Dir dir, uint32_t nth) {
    AddFault({addr, reg, dir, nth});
  }
  void FailAddress(uint8_t addr) { AddFault({addr, -1, Dir::kAny, 0}); }
  void ClearFaults();
  // Makes every open fail with `error` (a Windows system error code); 0 lets opens succeed.
  void FailOpen(uint32_t error);
  // Makes closing report failure.
  void FailClose(bool fail);
  // How long a transfer takes, in real time (not the library's clock): every transfer, or with
  // `addr` only those to that chip (a chip that holds the bus until it times out). Transfers
  // wait for each other, as on a real bus. 0 makes them immediate.
  void SetTransferDelay(uint32_t microseconds, int addr = -1);

  // The status byte the host puts into each reply.
  void SetReplyStatus(uint8_t status);

  // Moving readings for the demo: reads of the measurement and status registers follow the tick
  // count inside the chip model.
  void SetMotion(bool on);

  // The request log.
  void SetLogging(bool on);
  std::vector<Request> Log() const;
  void ClearLog();
  size_t RequestCount() const;
  // Requests that failed (a fault, an absent chip, a malformed or closed-handle request).
  size_t FailedCount() const;
  size_t ClosedHandleRequests() const;
  bool IsOpen() const;
  uint32_t Opens() const;
  uint32_t Closes() const;

  // Called after each request has been served, outside the host's lock.
  void SetRequestHook(std::function<void(const Request&)> hook);

  // platform::Device
  uint32_t Open(uint32_t access, uint32_t share) override;
  bool Control(uint32_t code, void* in, uint32_t in_len, void* out, uint32_t out_len,
               uint32_t* returned) override;
  bool Close() override;
  void AbandonAfterFork() override;
  void RequestOnClosedHandle(uint32_t code, const void* in, uint32_t in_len) override;

 private:
  struct Fault {
    FaultRule rule;
    uint32_t seen = 0;
    bool spent = false;
  };
  bool FaultHitsLocked(const Request& request);
  Request Record(uint32_t code, const void* in, uint32_t in_len, uint32_t out_len) const;

  void WaitTransfer(uint8_t addr);

  mutable SimMutex mu_;
  SimMutex bus_mu_;  // held through a delayed transfer
  std::atomic<uint32_t> delay_us_{0};
  std::array<std::atomic<uint32_t>, kSimChips> chip_delay_us_{};
  std::array<std::array<uint8_t, 256>, kSimChips> regs_{};
  std::vector<Fault> faults_;
  std::vector<Request> log_;
  size_t requests_ = 0;
  size_t closed_requests_ = 0;
  size_t failed_ = 0;
  uint32_t open_error_ = 0;
  bool fail_close_ = false;
  uint8_t reply_status_ = 0;
  bool motion_ = false;
  bool logging_ = true;
  bool open_ = false;
  uint32_t opens_ = 0;
  uint32_t closes_ = 0;
  std::function<void(const Request&)> hook_;
};

// Puts `host` behind "\\.\SMB0" for this process; a null host removes it.
void InstallSimHost(std::shared_ptr<SimHost> host);

// Gives the chip model plausible register contents and moving readings: `regs` is one chip's
// register file, `chip` its index 0 to 3, `tick` the time in milliseconds.
void Lm81Animate(uint8_t chip, std::array<uint8_t, 256>& regs, uint32_t tick);

}  // namespace telv::sim
