// One step of a random sequence: a call of an export, a move of virtual time, or a change on the
// bus (a chip register, a fault, a refused open, a failing close, a thread that will not start).
// A step carries every argument it needs, so any subsequence of a sequence replays on its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace telv::model {

enum class Export : uint8_t {
  kInit,
  kDeInit,
  kTempGet,
  kTempLimitGet,
  kTempLimitSet,
  kVoltGet,
  kVoltLimitGet,
  kVoltLimitSet,
  kFanCountGet,
  kFanDivisorGet,
  kFanDivisorSet,
  kFanLimitGet,
  kFanLimitSet,
  kStatusGet,
  kVidGet,
  kDacSet,
};
inline constexpr uint8_t kExportCount = 16;

enum class OpKind : uint8_t {
  kCall,      // export `fn` with args[0..3]; result pointers as `null_mask` and `canary` say
  kAdvance,   // virtual time moves forward by `ms`
  kSetReg,    // the chip at `args[0]` now holds `args[2]` in register `args[1]`
  kAddFault,  // a fault rule: addr args[0] (or -1), reg args[1] (or -1), dir args[2], nth args[3]
  kClearFaults,
  kFailOpen,        // opens fail with error args[0] (0: they succeed again)
  kFailClose,       // closes report failure while args[0] is 1
  kFailNextThread,  // the next thread creation fails
};

struct Op {
  OpKind kind = OpKind::kCall;
  Export fn = Export::kInit;
  uint32_t args[4] = {0, 0, 0, 0};
  uint8_t null_mask = 0;       // bit 0: first result pointer null, bit 1: second
  uint8_t canary[2] = {0, 0};  // what the caller's bytes hold before the call
  uint32_t ms = 0;
};

// How many result pointers an export takes, and after which argument they come.
uint8_t ResultPointers(Export fn);
uint8_t ValueArgs(Export fn);
const char* ExportName(Export fn);

// One line per step, in a form a developer can read back into a test.
std::string Describe(const Op& op);
std::string Describe(const std::vector<Op>& ops);

}  // namespace telv::model
