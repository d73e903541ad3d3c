/*
 * Models the library step by step. Apply routes each step, and calls go through Call to Init, the
 * releases or the rules of each export; all of these reach chips only through Transfer. Transfer
 * checks the device state and the fault rules, logs each request into the Observation that Apply
 * points requests_ at, and only then reads or writes the modelled register. Time moves only in
 * AdvanceTo, which runs a sampler pass at each due pause and fills the per-slot cache returned by
 * the temperature, voltage and fan count Gets. The first Init opens the device and starts the
 * sampler, and the last release stops both.
 */
#include "reference_model.h"

namespace telv::model {
namespace {

constexpr uint32_t kOk = 0;
constexpr uint32_t kBadArg = 87;
constexpr uint32_t kIoError = 1117;
constexpr uint32_t kNoThread = 31;

constexpr uint8_t kProtocolWrite = 4;
constexpr uint8_t kProtocolRead = 5;
// The sampler waits this long between passes. A status window stays valid for kWindowMs after it
// is refreshed.
constexpr uint32_t kPauseMs = 1000;
constexpr uint32_t kWindowMs = 401;

// The chip's programming at initialisation: a write, or (mask != 0) a read and a write of
// (read AND mask) OR value.
struct SetupStep {
  uint8_t reg;
  uint8_t mask;
  uint8_t value;
};
// Init applies these in order, each entry a bus write; for a nonzero mask the read comes first.
// Example: {0x4B, 0xFE, 0x02} with 0x35 read back writes (0x35 & 0xFE) | 0x02 = 0x36.
constexpr SetupStep kSetup[] = {
    {0x40, 0, 0x80},    {0x2D, 0, 0xFF},    {0x2E, 0, 0x00},    {0x2B, 0, 0xFF}, {0x2C, 0, 0x00},
    {0x2F, 0, 0xFF},    {0x30, 0, 0x00},    {0x31, 0, 0xFF},    {0x32, 0, 0x00}, {0x33, 0, 0xFF},
    {0x34, 0, 0x00},    {0x35, 0, 0xFF},    {0x36, 0, 0x00},    {0x37, 0, 0xFF}, {0x38, 0, 0xC9},
    {0x39, 0, 0x7F},    {0x3A, 0, 0xC9},    {0x3B, 0, 0xFF},    {0x3C, 0, 0xFF}, {0x4D, 0xFF, 0x07},
    {0x4C, 0xFF, 0x01}, {0x4B, 0xFE, 0x02}, {0x40, 0xF7, 0x01},
};

// What the sampler reads of a chip, in the order of its record bytes.
constexpr uint8_t kSampled[11] = {0x21, 0x20, 0x22, 0x23, 0x24, 0x25, 0x27, 0x28, 0x29, 0x41, 0x42};

constexpr uint8_t kTempLimitReg[3] = {0x38, 0x39, 0x3A};
// Voltage limit registers by [channel][selector: 0 low, 1 high].
constexpr uint8_t kVoltLimitReg[6][2] = {{0x2E, 0x2D}, {0x2C, 0x2B}, {0x30, 0x2F},
                                         {0x32, 0x31}, {0x34, 0x33}, {0x36, 0x35}};
constexpr uint8_t kFanLimitReg[2] = {0x3B, 0x3C};
// Bit position of each fan's two-bit divisor field in register 0x47: fan 0 at bits 4-5, fan 1 at
// bits 6-7.
constexpr uint8_t kFanShift[2] = {4, 6};

uint8_t Low(uint32_t arg) { return static_cast<uint8_t>(arg); }
bool ValidChip(uint8_t addr) { return addr >= 0x2C && addr <= 0x2F; }
uint8_t SlotOf(uint8_t addr) { return addr & 3; }

}  // namespace

ReferenceModel::ReferenceModel(uint32_t start_tick) : start_tick_(start_tick) {}

bool ReferenceModel::Transfer(bool write, uint8_t addr, uint8_t reg, uint8_t* value) {
  if (!device_open_) return false;
  BusRequest request;
  // The block holds the protocol at [1], the address at [2], the register at [3], a count of 1 at
  // [4] and the written byte at [5]; reads send 0 there.
  request.block[1] = write ? kProtocolWrite : kProtocolRead;
  request.block[2] = addr;
  request.block[3] = reg;
  request.block[4] = 1;
  request.block[5] = write ? *value : 0;
  request.tick = tick();
  bool fails = false;
  // Every unspent rule that matches is checked, so two rules can both advance their counts on one
  // request. A rule with nth 0 fails each match. Otherwise the nth match fails and the rule is
  // spent. Example: nth 3 lets two matches through and fails the third.
  for (FaultRule& rule : faults_) {
    if (rule.spent) continue;
    if (rule.addr >= 0 && rule.addr != addr) continue;
    if (rule.reg >= 0 && rule.reg != reg) continue;
    if (rule.dir == 0 && write) continue;
    if (rule.dir == 1 && !write) continue;
    if (rule.nth == 0) {
      fails = true;
    } else if (++rule.seen == rule.nth) {
      rule.spent = true;
      fails = true;
    }
  }
  // Addresses outside 0x2C to 0x2F still reach the bus and are logged, but they always fail, which
  // also keeps the regs_ index below in range.
  request.failed = fails || !ValidChip(addr);
  requests_->push_back(request);
  if (request.failed) return false;
  uint8_t& cell = regs_[addr - 0x2C][reg];
  if (write)
    cell = *value;
  else
    *value = cell;
  return true;
}

uint32_t ReferenceModel::Init(uint8_t addr) {
  if (!ValidChip(addr)) return kBadArg;
  if (active_[SlotOf(addr)]) return kOk;
  if (init_count_ == 0) {
    if (!device_open_) {
      if (open_error_ != 0) return open_error_;
      device_open_ = true;
    }
    if (fail_next_thread_) {
      fail_next_thread_ = false;
      device_open_ = false;
      return kNoThread;
    }
    // The sampler's first pass runs before the chip is marked active; its later passes follow
    // every pause.
    sampler_running_ = true;
    SamplerPass();
    next_pass_ = now_ + kPauseMs;
  }
  // A new initialisation: the cached values count again only from its first complete pass.
  counts_[SlotOf(addr)] = false;
  // The count rises before the setup so that Release after a failed step, which lowers it, leaves
  // it balanced. If that was the only chip, the rollback also stops the sampler and closes the
  // device.
  ++init_count_;
  for (const SetupStep& step : kSetup) {
    uint8_t value = step.value;
    if (step.mask != 0) {
      uint8_t read = 0;
      if (!Read(addr, step.reg, &read)) {
        Release(addr);
        return kIoError;
      }
      value = static_cast<uint8_t>((read & step.mask) | step.value);
    }
    if (!Write(addr, step.reg, value)) {
      Release(addr);
      return kIoError;
    }
  }
  active_[SlotOf(addr)] = 1;
  return kOk;
}

uint32_t ReferenceModel::Release(uint8_t addr) {
  active_[SlotOf(addr)] = 0;
  // Returns the remaining count while other chips stay initialised. The last release returns 0
  // when closes are set to fail and 1 otherwise.
  --init_count_;
  if (init_count_ != 0) return init_count_;
  sampler_running_ = false;  // the release waits for the sampler to end: no pass follows
  device_open_ = false;
  return fail_close_ ? 0 : 1;
}

uint32_t ReferenceModel::ReleaseIfActive(uint8_t addr) {
  if (!ValidChip(addr) || !active_[SlotOf(addr)]) return init_count_;
  return Release(addr);
}

void ReferenceModel::SamplerPass() {
  for (uint8_t addr = 0x2C; addr <= 0x2F; ++addr) {
    if (!active_[SlotOf(addr)]) continue;
    bool complete = true;
    // Reads stop at the first failure on a chip, so the bytes before it keep their new values and
    // the rest keep their old ones; counts_ then turns false. Example: a failure on the third read
    // updates bytes 0 and 1 only.
    for (uint8_t i = 0; i < 11 && complete; ++i) {
      uint8_t value = 0;
      complete = Read(addr, kSampled[i], &value);  // a failure ends the chip, not the pass
      if (complete) cache_[SlotOf(addr)][i] = value;
    }
    counts_[SlotOf(addr)] = complete;
  }
}

void ReferenceModel::AdvanceTo(uint64_t target) {
  // Runs every pass due by target, each at its own time, so logged ticks match. Example: with now_
  // 0, next_pass_ 1000 and an advance of 2500, passes run at 1000 and 2000, then now_ is 2500 and
  // next_pass_ is 3000. With the sampler stopped, no pass runs.
  while (sampler_running_ && next_pass_ <= target) {
    now_ = next_pass_;
    SamplerPass();
    next_pass_ += kPauseMs;
  }
  now_ = target;
}

uint32_t ReferenceModel::Call(const Op& op, uint8_t* p0, uint8_t* p1) {
  const uint8_t addr = Low(op.args[0]);
  const uint8_t a1 = Low(op.args[1]);
  const uint8_t a2 = Low(op.args[2]);
  const uint8_t a3 = Low(op.args[3]);
  const uint8_t slot = SlotOf(addr);
  switch (op.fn) {
    case Export::kInit:
      return Init(addr);
    case Export::kDeInit:
      return ReleaseIfActive(addr);
    default:
      break;
  }
  if (!ValidChip(addr)) return kBadArg;
  switch (op.fn) {
    case Export::kTempGet:
      if (!p0) return kBadArg;
      // Cache byte 6 is the sample of register 0x27. Without a complete pass since this chip's
      // Init, the call fails and leaves *p0 untouched.
      if (!counts_[slot]) return kIoError;
      *p0 = cache_[slot][6];
      return kOk;
    case Export::kTempLimitGet: {
      if (a1 > 2 || !p0) return kBadArg;
      if (!Read(addr, kTempLimitReg[a1], p0)) return kIoError;
      if (a1 == 2) *p0 &= 0x07;
      return kOk;
    }
    case Export::kTempLimitSet: {
      if (a1 > 2) return kBadArg;
      // Selectors 0 and 1 take a signed byte from -55 up, so 0xC9 (-55) passes and 0xC8 (-56) is
      // rejected. Selector 2 takes 0 to 7 into the low three bits of 0x3A. Example: 0x3A holding
      // 0xC9 with value 5 gets 0xCD.
      const auto value = static_cast<int8_t>(a2);
      if (a1 < 2) {
        if (value < -55) return kBadArg;
        return Write(addr, kTempLimitReg[a1], a2) ? kOk : kIoError;
      }
      if (value < 0 || value > 7) return kBadArg;
      uint8_t read = 0;
      if (!Read(addr, 0x3A, &read)) return kIoError;
      return Write(addr, 0x3A, static_cast<uint8_t>((read & 0xF8) | a2)) ? kOk : kIoError;
    }
    case Export::kVoltGet:
      if (a1 > 5 || !p0) return kBadArg;
      if (!counts_[slot]) return kIoError;
      *p0 = cache_[slot][a1];
      return kOk;
    case Export::kVoltLimitGet:
      if (a2 > 1 || a1 > 5 || !p0) return kBadArg;
      return Read(addr, kVoltLimitReg[a1][a2], p0) ? kOk : kIoError;
    case Export::kVoltLimitSet:
      if (a2 > 1 || a1 > 5) return kBadArg;
      return Write(addr, kVoltLimitReg[a1][a2], a3) ? kOk : kIoError;
    case Export::kFanCountGet:
      if (a1 > 1 || !p0) return kBadArg;
      if (!counts_[slot]) return kIoError;
      *p0 = cache_[slot][7 + a1];
      return kOk;
    case Export::kFanDivisorGet:
      if (!p0) return kBadArg;
      // The register is read before the fan is checked, so fan 2 still makes a request and leaves
      // the raw register in *p0 while returning kBadArg. Example: 0xD5 for fan 1 gives (0xD5 >> 6)
      // & 3 = 3.
      if (!Read(addr, 0x47, p0)) return kIoError;
      if (a1 > 1) return kBadArg;
      *p0 = static_cast<uint8_t>((*p0 >> kFanShift[a1]) & 3);
      return kOk;
    case Export::kFanDivisorSet: {
      if (a2 > 3 || a1 > 1) return kBadArg;
      uint8_t read = 0;
      if (!Read(addr, 0x47, &read)) return kIoError;
      const uint8_t field = static_cast<uint8_t>(3u << kFanShift[a1]);
      const auto value = static_cast<uint8_t>((read & ~field) | (a2 << kFanShift[a1]));
      return Write(addr, 0x47, value) ? kOk : kIoError;
    }
    case Export::kFanLimitGet:
      if (a1 > 1 || !p0) return kBadArg;
      return Read(addr, kFanLimitReg[a1], p0) ? kOk : kIoError;
    case Export::kFanLimitSet:
      if (a1 > 1) return kBadArg;
      return Write(addr, kFanLimitReg[a1], a2) ? kOk : kIoError;
    case Export::kStatusGet: {
      if (!p0 || !p1) return kBadArg;
      StatusWindow& window = status_[slot];
      const uint32_t t = tick();
      bool refresh = window.refresh;
      // This is an unsigned difference. It exceeds kWindowMs once t is past the deadline, or when
      // the deadline lies far ahead as it does at the start, and it holds across the tick wrap.
      // Example: deadline 1000 with t 700 gives 300 and keeps the cached pair; t 1001 gives
      // 0xFFFFFFFF, so the window refreshes with deadline 1402.
      if (window.deadline - t > kWindowMs) {
        window.deadline = t + kWindowMs;
        refresh = true;
      }
      if (refresh) {
        uint8_t first = 0;
        uint8_t second = 0;
        // Suppose the refresh came only from an expired window and a read then fails. The deadline
        // has already moved and window.refresh is still false, so calls inside the new window
        // return the old pair without reading.
        if (!Read(addr, 0x41, &first)) return kIoError;
        if (!Read(addr, 0x42, &second)) return kIoError;
        window.first = first & 0xDF;
        window.second = second & 0x83;
        window.refresh = false;
      }
      *p0 = window.first;
      *p1 = window.second;
      return kOk;
    }
    case Export::kVidGet: {
      if (!p0) return kBadArg;
      uint8_t read = 0;
      if (!Read(addr, 0x47, &read)) return kIoError;
      *p0 = read & 0x0F;
      if (!Read(addr, 0x49, &read)) return kIoError;
      *p0 = static_cast<uint8_t>(*p0 | ((read & 1) << 4));
      return kOk;
    }
    case Export::kDacSet:
      // A failed DAC write also releases an active chip, without consulting fail_close_, and still
      // returns kIoError.
      if (Write(addr, 0x19, a1)) return kOk;
      // The release of TelvDeInit: the last one closes the device.
      if (active_[slot]) {
        active_[slot] = 0;
        if (--init_count_ == 0) {
          sampler_running_ = false;
          device_open_ = false;
        }
      }
      return kIoError;
    default:
      return kBadArg;
  }
}

Observation ReferenceModel::Apply(const Op& op) {
  Observation seen;
  // Transfer appends to requests_, so it points at this step's observation only while the step
  // runs.
  requests_ = &seen.requests;
  switch (op.kind) {
    case OpKind::kCall: {
      seen.bytes[0] = op.canary[0];
      seen.bytes[1] = op.canary[1];
      uint8_t* p0 = (op.null_mask & 1) ? nullptr : &seen.bytes[0];
      uint8_t* p1 = (op.null_mask & 2) ? nullptr : &seen.bytes[1];
      seen.result = Call(op, p0, p1);
      break;
    }
    case OpKind::kAdvance:
      AdvanceTo(now_ + op.ms);
      break;
    case OpKind::kSetReg:
      if (ValidChip(Low(op.args[0])))
        regs_[Low(op.args[0]) - 0x2C][Low(op.args[1])] = Low(op.args[2]);
      break;
    case OpKind::kAddFault:
      faults_.push_back({static_cast<int32_t>(op.args[0]), static_cast<int32_t>(op.args[1]),
                         static_cast<uint8_t>(op.args[2]), op.args[3]});
      break;
    case OpKind::kClearFaults:
      faults_.clear();
      break;
    case OpKind::kFailOpen:
      open_error_ = op.args[0];
      break;
    case OpKind::kFailClose:
      fail_close_ = op.args[0] != 0;
      break;
    case OpKind::kFailNextThread:
      fail_next_thread_ = true;
      break;
  }
  requests_ = nullptr;
  return seen;
}

}  // namespace telv::model
