#include "generator.h"

namespace telv::model {
namespace {

// splitmix64: small, and the same everywhere (the standard distributions are not).
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
  bool Chance(uint32_t percent) { return Below(100) < percent; }
  uint8_t Byte() { return static_cast<uint8_t>(Next()); }
  template <typename T, size_t N>
  T Pick(const T (&items)[N]) {
    return items[Below(N)];
  }

 private:
  uint64_t state_;
};

// Only the low byte of an argument counts: now and then the upper bytes carry noise.
uint32_t Widen(Random& r, uint8_t low) {
  if (!r.Chance(15)) return low;
  return r.Chance(50) ? (0x100u | low) : (static_cast<uint32_t>(r.Next()) & 0xFFFFFF00u) | low;
}

uint32_t ChipArg(Random& r) {
  static constexpr uint8_t kEdges[] = {0x2B, 0x30, 0x00, 0xFF, 0xAC, 0x6C};
  const uint8_t low = r.Chance(88) ? static_cast<uint8_t>(0x2C + r.Below(4)) : r.Pick(kEdges);
  return Widen(r, low);
}

// A selector valid from 0 to `last`, sometimes just past it or far off.
uint32_t SelectorArg(Random& r, uint8_t last) {
  uint8_t low;
  if (r.Chance(85))
    low = static_cast<uint8_t>(r.Below(last + 1u));
  else
    low = r.Chance(50) ? static_cast<uint8_t>(last + 1) : r.Byte();
  return Widen(r, low);
}

uint32_t ValueArg(Random& r) {
  static constexpr uint8_t kEdges[] = {0x00, 0x01, 0x03, 0x04, 0x07, 0x08, 0x7F,
                                       0x80, 0xC8, 0xC9, 0xCA, 0xFE, 0xFF};
  return Widen(r, r.Chance(50) ? r.Pick(kEdges) : r.Byte());
}

// How the arguments after the chip address are drawn, by export: a selector valid from 0 to the
// number given, a value (kValue), or nothing more (kNone).
constexpr uint8_t kValue = 0xFE;
constexpr uint8_t kNone = 0xFF;
using ArgShape = uint8_t[3];
constexpr ArgShape kArgShapes[kExportCount] = {
    {kNone, kNone, kNone},   // TelvInit
    {kNone, kNone, kNone},   // TelvDeInit
    {kNone, kNone, kNone},   // TelvTempGet
    {2, kNone, kNone},       // TelvTempLimitGet: limit selector
    {2, kValue, kNone},      // TelvTempLimitSet: limit selector, value
    {5, kNone, kNone},       // TelvVoltGet: channel
    {5, 1, kNone},           // TelvVoltLimitGet: channel, limit selector
    {5, 1, kValue},          // TelvVoltLimitSet: channel, limit selector, value
    {1, kNone, kNone},       // TelvFanCountGet: fan
    {1, kNone, kNone},       // TelvFanDivisorGet: fan
    {1, 3, kNone},           // TelvFanDivisorSet: fan, divisor
    {1, kNone, kNone},       // TelvFanLimitGet: fan
    {1, kValue, kNone},      // TelvFanLimitSet: fan, value
    {kNone, kNone, kNone},   // TelvStatusGet
    {kNone, kNone, kNone},   // TelvVidGet
    {kValue, kNone, kNone},  // TelvDacSet: value
};

Op Call(Random& r) {
  // The lifetime calls come more often than the rest, so that chips come and go.
  Op op;
  op.kind = OpKind::kCall;
  const uint32_t pick = r.Below(100);
  if (pick < 14)
    op.fn = Export::kInit;
  else if (pick < 22)
    op.fn = Export::kDeInit;
  else
    op.fn = static_cast<Export>(2 + r.Below(kExportCount - 2));
  op.args[0] = ChipArg(r);
  const ArgShape& shape = kArgShapes[static_cast<uint8_t>(op.fn)];
  for (uint8_t i = 0; i < 3; ++i) {
    if (shape[i] == kNone) break;
    op.args[i + 1] = shape[i] == kValue ? ValueArg(r) : SelectorArg(r, shape[i]);
  }
  for (uint8_t i = 0; i < ResultPointers(op.fn); ++i) {
    if (r.Chance(6)) op.null_mask = static_cast<uint8_t>(op.null_mask | (1u << i));
    op.canary[i] = r.Byte();
  }
  return op;
}

Op Advance(Random& r) {
  // Steps around the status window and the sampler's pause, and now and then a long stretch.
  static constexpr uint32_t kEdges[] = {1, 100, 400, 401, 402, 999, 1000, 1001, 2000};
  Op op;
  op.kind = OpKind::kAdvance;
  const uint32_t pick = r.Below(10);
  op.ms = pick < 4 ? r.Pick(kEdges) : pick < 9 ? r.Below(1500) : r.Below(6000);
  return op;
}

Op Fault(Random& r) {
  static constexpr uint8_t kRegs[] = {0x19, 0x20, 0x21, 0x23, 0x27, 0x29, 0x2E, 0x37, 0x38,
                                      0x3A, 0x3C, 0x40, 0x41, 0x42, 0x47, 0x49, 0x4B, 0x4D};
  Op op;
  op.kind = OpKind::kAddFault;
  op.args[0] = r.Chance(75) ? 0x2C + r.Below(4) : static_cast<uint32_t>(-1);
  op.args[1] = r.Chance(60) ? r.Pick(kRegs) : static_cast<uint32_t>(-1);
  op.args[2] = r.Below(3);
  // Mostly one-shot faults a few requests ahead; a lasting fault only on one register of one chip.
  const bool lasting = op.args[0] != static_cast<uint32_t>(-1) &&
                       op.args[1] != static_cast<uint32_t>(-1) && r.Chance(30);
  op.args[3] = lasting ? 0 : 1 + r.Below(8);
  return op;
}

Op SetReg(Random& r) {
  Op op;
  op.kind = OpKind::kSetReg;
  op.args[0] = 0x2C + r.Below(4);
  op.args[1] = 0x19 + r.Below(0x4E - 0x19);
  op.args[2] = r.Byte();
  return op;
}

Op Step(Random& r) {
  const uint32_t pick = r.Below(100);
  if (pick < 64) return Call(r);
  if (pick < 78) return Advance(r);
  if (pick < 83) return SetReg(r);
  if (pick < 92) return Fault(r);
  Op op;
  if (pick < 95) {
    op.kind = OpKind::kClearFaults;
  } else if (pick < 97) {
    static constexpr uint32_t kErrors[] = {0, 0, 2, 5, 32, 1167};
    op.kind = OpKind::kFailOpen;
    op.args[0] = r.Pick(kErrors);
  } else if (pick < 98) {
    op.kind = OpKind::kFailClose;
    op.args[0] = r.Below(2);
  } else {
    op.kind = OpKind::kFailNextThread;
  }
  return op;
}

}  // namespace

Sequence Generate(uint64_t seed, uint32_t steps) {
  Random r(seed);
  Sequence sequence;
  switch (r.Below(4)) {
    case 0:
      sequence.start_tick = r.Below(402);
      break;  // the deadline at load is 0
    case 1:
      sequence.start_tick = 0xFFFFFFFFu - r.Below(20000);
      break;  // wraps during the run
    default:
      sequence.start_tick = static_cast<uint32_t>(r.Next());
      break;
  }
  for (uint8_t chip = 0x2C; chip <= 0x2F; ++chip) {
    for (uint32_t reg = 0x19; reg <= 0x4D; ++reg) {
      Op op;
      op.kind = OpKind::kSetReg;
      op.args[0] = chip;
      op.args[1] = reg;
      op.args[2] = r.Byte();
      sequence.steps.push_back(op);
    }
  }
  for (uint32_t i = 0; i < steps; ++i) sequence.steps.push_back(Step(r));
  return sequence;
}

}  // namespace telv::model
