/*
 * Serves SimHost's device calls over a register array per chip. Open and Close toggle a
 * single-holder flag. Control records the request and waits out any transfer delay. Under mu_ it
 * then checks the open state, the request's shape, the faults and the address before reading or
 * writing a register. When motion is on, Lm81Animate refreshes the chip's readings before each
 * served request. Each setter and getter takes mu_; the delay settings are atomics read without
 * it.
 */
#include "sim/sim_host.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/win32.h"

namespace telv::sim {
namespace {

constexpr uint32_t kControlCode = 0x222000;
constexpr uint8_t kWriteByte = 4;
constexpr uint8_t kReadByte = 5;

// Only 0x2C to 0x2F pass; 0x30, which is kSimFirstChip + kSimChips, does not.
bool OnBus(uint8_t addr) { return addr >= kSimFirstChip && addr < kSimFirstChip + kSimChips; }

// A negative addr or reg matches any value, and kAny passes both direction tests. A request whose
// protocol byte is neither 4 nor 5 matches only kAny rules.
bool Matches(const FaultRule& rule, const Request& request) {
  if (rule.addr >= 0 && rule.addr != request.addr()) return false;
  if (rule.reg >= 0 && rule.reg != request.reg()) return false;
  if (rule.dir == Dir::kRead && !request.is_read()) return false;
  if (rule.dir == Dir::kWrite && !request.is_write()) return false;
  return true;
}

}  // namespace

SimHost::SimHost() = default;

void SimHost::SetReg(uint8_t addr, uint8_t reg, uint8_t value) {
  std::lock_guard<SimMutex> lock(mu_);
  // Writes to an address off the bus are dropped, and Reg reads 0 for one.
  if (OnBus(addr)) regs_[addr - kSimFirstChip][reg] = value;
}

uint8_t SimHost::Reg(uint8_t addr, uint8_t reg) const {
  std::lock_guard<SimMutex> lock(mu_);
  return OnBus(addr) ? regs_[addr - kSimFirstChip][reg] : 0;
}

void SimHost::AddFault(const FaultRule& rule) {
  std::lock_guard<SimMutex> lock(mu_);
  faults_.push_back({rule});
}

void SimHost::ClearFaults() {
  std::lock_guard<SimMutex> lock(mu_);
  faults_.clear();
}

void SimHost::FailOpen(uint32_t error) {
  std::lock_guard<SimMutex> lock(mu_);
  open_error_ = error;
}

void SimHost::FailClose(bool fail) {
  std::lock_guard<SimMutex> lock(mu_);
  fail_close_ = fail;
}

void SimHost::SetReplyStatus(uint8_t status) {
  std::lock_guard<SimMutex> lock(mu_);
  reply_status_ = status;
}

void SimHost::SetMotion(bool on) {
  std::lock_guard<SimMutex> lock(mu_);
  motion_ = on;
}

void SimHost::SetLogging(bool on) {
  std::lock_guard<SimMutex> lock(mu_);
  logging_ = on;
}

std::vector<Request> SimHost::Log() const {
  std::lock_guard<SimMutex> lock(mu_);
  return log_;
}

void SimHost::ClearLog() {
  std::lock_guard<SimMutex> lock(mu_);
  log_.clear();
}

size_t SimHost::RequestCount() const {
  std::lock_guard<SimMutex> lock(mu_);
  return requests_;
}

size_t SimHost::ClosedHandleRequests() const {
  std::lock_guard<SimMutex> lock(mu_);
  return closed_requests_;
}

bool SimHost::IsOpen() const {
  std::lock_guard<SimMutex> lock(mu_);
  return open_;
}

uint32_t SimHost::Opens() const {
  std::lock_guard<SimMutex> lock(mu_);
  return opens_;
}

uint32_t SimHost::Closes() const {
  std::lock_guard<SimMutex> lock(mu_);
  return closes_;
}

void SimHost::SetRequestHook(std::function<void(const Request&)> hook) {
  std::lock_guard<SimMutex> lock(mu_);
  hook_ = std::move(hook);
}

uint32_t SimHost::Open(uint32_t /*access*/, uint32_t /*share*/) {
  std::lock_guard<SimMutex> lock(mu_);
  // An injected open error wins over the sharing check and does not count as an open.
  if (open_error_ != 0) return open_error_;
  // The host is opened without sharing: one holder at a time.
  if (open_) return ERROR_SHARING_VIOLATION;
  open_ = true;
  ++opens_;
  return ERROR_SUCCESS;
}

bool SimHost::Close() {
  std::lock_guard<SimMutex> lock(mu_);
  // The host is released and the close counted even when FailClose makes this report failure.
  open_ = false;
  ++closes_;
  return !fail_close_;
}

Request SimHost::Record(uint32_t code, const void* in, uint32_t in_len, uint32_t out_len) const {
  Request request;
  request.code = code;
  request.in_len = in_len;
  request.out_len = out_len;
  request.tick = GetTickCount();
  // At most 37 bytes are copied; a shorter input leaves the rest of the block zero, so addr(),
  // reg() and data() read 0 there.
  if (in != nullptr) std::memcpy(request.block.data(), in, std::min(in_len, kSimBlockSize));
  return request;
}

// Called with mu_ held. Every unspent matching rule advances its count, even after an earlier rule
// has hit. With nth = 3, the first two matches pass, the third fails and the rule is spent.
bool SimHost::FaultHitsLocked(const Request& request) {
  bool hit = false;
  for (Fault& fault : faults_) {
    if (fault.spent || !Matches(fault.rule, request)) continue;
    if (fault.rule.nth == 0) {
      hit = true;
    } else if (++fault.seen == fault.rule.nth) {
      fault.spent = true;
      hit = true;
    }
  }
  return hit;
}

void SimHost::AbandonAfterFork() { open_ = false; }

void SimHost::SetTransferDelay(uint32_t microseconds, int addr) {
  // A negative addr sets the delay for all chips; an address off the bus is ignored.
  if (addr < 0)
    delay_us_.store(microseconds);
  else if (OnBus(static_cast<uint8_t>(addr)))
    chip_delay_us_[static_cast<size_t>(addr - kSimFirstChip)].store(microseconds);
}

void SimHost::WaitTransfer(uint8_t addr) {
  // A chip's own delay wins; 0 falls back to the delay for all chips. bus_mu_ makes delayed
  // transfers run one at a time.
  uint32_t us = OnBus(addr) ? chip_delay_us_[addr - kSimFirstChip].load() : 0;
  if (us == 0) us = delay_us_.load();
  if (us == 0) return;
  std::lock_guard<SimMutex> bus(bus_mu_);
#if defined(_WIN32)
  ::Sleep((us + 999) / 1000);
#else
  // For example, 1500000 us becomes 1 s and 500000000 ns. After a signal, the loop sleeps again
  // for the time that is left.
  timespec pause{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
#endif
}

size_t SimHost::FailedCount() const {
  std::lock_guard<SimMutex> lock(mu_);
  return failed_;
}

bool SimHost::Control(uint32_t code, void* in, uint32_t in_len, void* out, uint32_t out_len,
                      uint32_t* returned) {
  Request request = Record(code, in, in_len, out_len);
  // The wait happens before mu_ is taken, so setters and getters are not held up by a slow
  // transfer.
  WaitTransfer(request.addr());
  std::function<void(const Request&)> hook;
  {
    std::lock_guard<SimMutex> lock(mu_);
    ++requests_;
    // A request that reaches the host while it is not open was made on a handle being closed.
    if (!open_) {
      request.failed = true;
      request.closed_handle = true;
      ++closed_requests_;
      ++failed_;
      *returned = 0;
      if (logging_) log_.push_back(request);
      return false;
    }
    const bool well_formed = code == kControlCode && in_len == kSimBlockSize &&
                             out_len == kSimBlockSize && in != nullptr && out != nullptr &&
                             (request.protocol() == kWriteByte || request.protocol() == kReadByte);
    // Faults are checked even for malformed or off-bus requests, so nth counts also advance on
    // those.
    const bool faulted = FaultHitsLocked(request);
    request.failed = !well_formed || faulted || !OnBus(request.addr());
    if (!request.failed) {
      auto& chip = regs_[request.addr() - kSimFirstChip];
      if (motion_) Lm81Animate(static_cast<uint8_t>(request.addr() - kSimFirstChip), chip, request.tick);
      auto* reply = static_cast<uint8_t*>(out);
      // The reply starts as a copy of the request; byte 5 then carries the byte read.
      if (out != in) std::memcpy(reply, in, kSimBlockSize);
      if (request.is_write()) {
        chip[request.reg()] = request.data();
      } else {
        reply[5] = chip[request.reg()];
      }
      reply[0] = reply_status_;
      *returned = kSimBlockSize;
    } else {
      *returned = 0;
      ++failed_;
    }
    if (logging_) log_.push_back(request);
    // The hook is copied under the lock and called after it is released, so the hook can call the
    // host's locked methods.
    hook = hook_;
  }
  if (hook) hook(request);
  return !request.failed;
}

void SimHost::RequestOnClosedHandle(uint32_t code, const void* in, uint32_t in_len) {
  // A request made this way skips Control's wait, its checks and its hook.
  Request request = Record(code, in, in_len, 0);
  request.failed = true;
  request.closed_handle = true;
  std::lock_guard<SimMutex> lock(mu_);
  ++requests_;
  ++closed_requests_;
  if (logging_) log_.push_back(request);
}

}  // namespace telv::sim
