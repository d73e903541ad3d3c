// Random sequences of steps from a seed: calls of all sixteen exports with valid, out-of-range and
// truncated (0x1xx) arguments and null result pointers, bus faults, chip register changes and
// moves of virtual time. The same seed gives the same sequence on every machine.
#pragma once

#include <cstdint>
#include <vector>

#include "op.h"

namespace telv::model {

struct Sequence {
  uint32_t start_tick = 0;  // GetTickCount at the start; sometimes just before the wrap
  std::vector<Op> steps;    // the chips' register contents first, then the random steps
};

Sequence Generate(uint64_t seed, uint32_t steps);

}  // namespace telv::model
