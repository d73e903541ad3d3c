// Runs a sequence against the library (over the simulated host, on the virtual clock) and against
// the reference model side by side, and reports the first step where they disagree. Shrinks a
// failing sequence to a short one that still disagrees.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "generator.h"

namespace telv::model {

struct Divergence {
  bool found = false;
  size_t step = 0;
  std::string what;  // expected against actual
};

// Totals over the steps that ran, to show what a run covered.
struct Coverage {
  uint64_t calls = 0;
  uint64_t results[5] = {0, 0, 0, 0, 0};  // 0, 87, 1117, 31, other
  uint64_t requests = 0;
  uint64_t failed_requests = 0;
  uint64_t sampler_reads = 0;
};

Divergence Replay(const Sequence& sequence, Coverage* coverage = nullptr);

// Removes steps while the sequence still disagrees somewhere; returns the shorter sequence.
Sequence Shrink(const Sequence& failing);

}  // namespace telv::model
