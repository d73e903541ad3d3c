/*
 * Runs one sequence against both the reference model and the library, with the library on a
 * simulated host and a virtual clock started at the sequence's tick. Replay applies each step
 * first to the model and then to the library. It compares the two observations and the library's
 * white-box state, and stops at the first step where they differ, recording that step's index and
 * a text of expected against actual values. Shrink calls Replay again and again to cut a failing
 * sequence down to fewer steps that still diverge.
 */
#include "replay.h"

#include <algorithm>
#include <cstdio>

#include "api/test_reset.h"
#include "chip/chip_state.h"
#include "platform/posix/clock_control.h"
#include "platform/posix/win32_compat.h"
#include "reference_model.h"
#include "sim/sim_host.h"
#include "telv.h"

namespace telv::model {
namespace {

// Passes the full 32-bit arguments, while the model uses only their low bytes, so noise in the
// upper bytes of a step must leave the library's answer unchanged.
uint32_t CallLibrary(const Op& op, uint8_t* p0, uint8_t* p1) {
  const uint32_t* a = op.args;
  switch (op.fn) {
    case Export::kInit:
      return TelvInit(a[0]);
    case Export::kDeInit:
      return TelvDeInit(a[0]);
    case Export::kTempGet:
      return TelvTempGet(a[0], p0);
    case Export::kTempLimitGet:
      return TelvTempLimitGet(a[0], a[1], p0);
    case Export::kTempLimitSet:
      return TelvTempLimitSet(a[0], a[1], a[2]);
    case Export::kVoltGet:
      return TelvVoltGet(a[0], a[1], p0);
    case Export::kVoltLimitGet:
      return TelvVoltLimitGet(a[0], a[1], a[2], p0);
    case Export::kVoltLimitSet:
      return TelvVoltLimitSet(a[0], a[1], a[2], a[3]);
    case Export::kFanCountGet:
      return TelvFanCountGet(a[0], a[1], p0);
    case Export::kFanDivisorGet:
      return TelvFanDivisorGet(a[0], a[1], p0);
    case Export::kFanDivisorSet:
      return TelvFanDivisorSet(a[0], a[1], a[2]);
    case Export::kFanLimitGet:
      return TelvFanLimitGet(a[0], a[1], p0);
    case Export::kFanLimitSet:
      return TelvFanLimitSet(a[0], a[1], a[2]);
    case Export::kStatusGet:
      return TelvStatusGet(a[0], p0, p1);
    case Export::kVidGet:
      return TelvVidGet(a[0], p0);
    case Export::kDacSet:
      return TelvDacSet(a[0], a[1]);
  }
  return 0xFFFFFFFFu;
}

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", v);
  return text;
}

std::string RequestText(const std::array<uint8_t, kBlockSize>& block, uint32_t tick, bool failed) {
  char text[96];
  std::snprintf(text, sizeof text, "%s %02X:%02X=%02X tick %u%s", block[1] == 4 ? "W" : "R",
                block[2], block[3], block[5], tick, failed ? " failed" : "");
  std::string out = text;
  // Any nonzero byte from index 6 on marks the block dirty at that index. A block[0] other than 0
  // or a block[4] other than 1 marks it dirty at index 0x6.
  for (uint32_t i = 6; i < kBlockSize; ++i)
    if (block[i] != 0 || block[0] != 0 || block[4] != 1)
      return out + " (block " + Hex(i) + " dirty)";
  return out;
}

// The library side of a run: its own host, the virtual clock, and the state at load.
class Library {
 public:
  explicit Library(uint32_t start_tick) {
    // The clock is made virtual and set to the start tick before the host is installed. base_ is
    // taken after threads settle, so StateDiff counts only threads started during the run.
    ResetForTests();
    platform::UseVirtualClock(start_tick);
    host_ = std::make_shared<sim::SimHost>();
    sim::InstallSimHost(host_);
    platform::SettleThreads();
    base_ = platform::Counters();
  }
  ~Library() {
    ResetForTests();
    platform::SettleThreads();
    sim::InstallSimHost(nullptr);
    platform::UseRealClock();
  }

  // Applies one step; fills `seen` like the model does.
  void Apply(const Op& op, Observation* seen) {
    switch (op.kind) {
      case OpKind::kCall: {
        seen->bytes[0] = op.canary[0];
        seen->bytes[1] = op.canary[1];
        uint8_t* p0 = (op.null_mask & 1) ? nullptr : &seen->bytes[0];
        uint8_t* p1 = (op.null_mask & 2) ? nullptr : &seen->bytes[1];
        seen->result = CallLibrary(op, p0, p1);
        break;
      }
      case OpKind::kAdvance:
        platform::AdvanceClock(op.ms);
        break;
      case OpKind::kSetReg:
        host_->SetReg(static_cast<uint8_t>(op.args[0]), static_cast<uint8_t>(op.args[1]),
                      static_cast<uint8_t>(op.args[2]));
        break;
      case OpKind::kAddFault:
        host_->AddFault({static_cast<int>(op.args[0]), static_cast<int>(op.args[1]),
                         op.args[2] == 0   ? sim::Dir::kRead
                         : op.args[2] == 1 ? sim::Dir::kWrite
                                           : sim::Dir::kAny,
                         op.args[3]});
        break;
      case OpKind::kClearFaults:
        host_->ClearFaults();
        break;
      case OpKind::kFailOpen:
        host_->FailOpen(op.args[0]);
        break;
      case OpKind::kFailClose:
        host_->FailClose(op.args[0] != 0);
        break;
      case OpKind::kFailNextThread:
        platform::FailNextThreadCreation();
        break;
    }
    // Only requests with the expected control code, full block sizes in both directions and an
    // open handle are copied. Any other request becomes a block with 0xEE in the protocol byte,
    // which the model never sends, so it always shows as a difference.
    for (const sim::Request& r : host_->Log()) {
      if (r.code != 0x222000 || r.in_len != kBlockSize || r.out_len != kBlockSize ||
          r.closed_handle) {
        // A request the model never makes; mark it so that the comparison shows it.
        BusRequest odd;
        odd.block[1] = 0xEE;
        odd.tick = r.tick;
        seen->requests.push_back(odd);
        continue;
      }
      seen->requests.push_back({r.block, r.tick, r.failed});
    }
    // Emptied so that the next step sees only its own requests.
    host_->ClearLog();
  }

  // The library's state against the model's; empty when they agree.
  std::string StateDiff(const ReferenceModel& model) const {
    std::string out;
    // Each entry reads as the model's value first, then the library's.
    if (InitCount.load() != model.init_count())
      out += " InitCount " + std::to_string(model.init_count()) + " vs " +
             std::to_string(InitCount.load());
    for (uint8_t s = 0; s < 4; ++s) {
      if (ChipActive[s].load() != model.active(s))
        out += " ChipActive[" + std::to_string(s) + "] " + std::to_string(model.active(s)) +
               " vs " + std::to_string(ChipActive[s].load());
      for (uint8_t b = 0; b < 11; ++b)
        if (SampleCache[s][b].load() != model.cached(s, b))
          out += " SampleCache[" + std::to_string(s) + "][" + std::to_string(b) + "] " +
                 Hex(model.cached(s, b)) + " vs " + Hex(SampleCache[s][b].load());
    }
    if (host_->IsOpen() != model.host_open())
      out += std::string(" device ") + (model.host_open() ? "open" : "closed") + " vs " +
             (host_->IsOpen() ? "open" : "closed");
    const platform::PlatformCounters now = platform::Counters();
    // The count of live threads above the baseline must be 1 while the model's sampler runs and 0
    // otherwise.
    const uint32_t threads = now.live_threads - base_.live_threads;
    if (threads != (model.sampler_running() ? 1u : 0u))
      out += " sampler threads " + std::to_string(model.sampler_running() ? 1 : 0) + " vs " +
             std::to_string(threads);
    if (GetTickCount() != model.tick())
      out += " tick " + std::to_string(model.tick()) + " vs " + std::to_string(GetTickCount());
    if (host_->ClosedHandleRequests() != 0) out += " a request on a closed handle";
    return out;
  }

  // A thread failure that no TelvInit used up must not reach the next run.
  static bool UsePendingThreadFailure() {
    HANDLE thread = CreateThread(
        nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
    // A failed creation is taken as the pending failure, which is now used up. Otherwise the
    // thread runs to its end and its handle is closed before returning false.
    if (thread == nullptr) return true;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return false;
  }

 private:
  std::shared_ptr<sim::SimHost> host_;
  platform::PlatformCounters base_{};
};

std::string ObservationDiff(const Op& op, const Observation& want, const Observation& got) {
  std::string out;
  if (op.kind == OpKind::kCall) {
    if (want.result != got.result)
      out += " result " + std::to_string(want.result) + " vs " + std::to_string(got.result);
    // Results and bytes are compared only for calls, and bytes only for the export's result
    // pointers that were not null. Requests are compared for every step.
    for (uint8_t i = 0; i < ResultPointers(op.fn); ++i)
      if (!(op.null_mask & (1u << i)) && want.bytes[i] != got.bytes[i])
        out += " byte" + std::to_string(i) + " " + Hex(want.bytes[i]) + " vs " + Hex(got.bytes[i]);
  }
  const size_t n = std::max(want.requests.size(), got.requests.size());
  // Requests are paired by index; a side that has run out shows as none.
  for (size_t i = 0; i < n; ++i) {
    const bool have_want = i < want.requests.size();
    const bool have_got = i < got.requests.size();
    if (have_want && have_got && want.requests[i].block == got.requests[i].block &&
        want.requests[i].tick == got.requests[i].tick &&
        want.requests[i].failed == got.requests[i].failed)
      continue;
    out +=
        "\n    request " + std::to_string(i) + ": expected " +
        (have_want
             ? RequestText(want.requests[i].block, want.requests[i].tick, want.requests[i].failed)
             : std::string("none")) +
        ", actual " +
        (have_got ? RequestText(got.requests[i].block, got.requests[i].tick, got.requests[i].failed)
                  : std::string("none"));
  }
  return out;
}

}  // namespace

Divergence Replay(const Sequence& sequence, Coverage* coverage) {
  Divergence divergence;
  ReferenceModel model(sequence.start_tick);
  {
    // The library lives in its own block so that its destructor has run before the pending thread
    // failure is probed below.
    Library library(sequence.start_tick);
    // The step that diverges is still counted in coverage, and the loop ends after it.
    for (size_t i = 0; i < sequence.steps.size() && !divergence.found; ++i) {
      const Op& op = sequence.steps[i];
      const Observation want = model.Apply(op);
      Observation got;
      library.Apply(op, &got);
      const std::string diff = ObservationDiff(op, want, got) + library.StateDiff(model);
      if (!diff.empty()) {
        divergence = {true, i, "expected vs actual:" + diff};
      }
      if (coverage != nullptr) {
        if (op.kind == OpKind::kCall) {
          ++coverage->calls;
          const uint32_t r = got.result;
          // Result buckets are 0, 87, 1117 and 31, then any other code.
          ++coverage->results[r == 0 ? 0 : r == 87 ? 1 : r == 1117 ? 2 : r == 31 ? 3 : 4];
        }
        for (const BusRequest& request : got.requests) {
          ++coverage->requests;
          if (request.failed) ++coverage->failed_requests;
          // In the model, only sampler passes make requests while time moves, so requests during
          // an advance step count as sampler reads.
          if (op.kind == OpKind::kAdvance) ++coverage->sampler_reads;
        }
      }
    }
  }
  // A thread failure still pending in the platform must not reach the next run, whether or not
  // the model expected it to be pending.
  const bool pending = Library::UsePendingThreadFailure();
  // A divergence found at a step is kept. This check reports at index steps.size(), one past the
  // last step.
  if (!divergence.found && pending != model.thread_failure_pending())
    divergence = {true, sequence.steps.size(),
                  pending ? "a thread failure is still pending" : "a thread failure was used up"};
  return divergence;
}

Sequence Shrink(const Sequence& failing) {
  Sequence best = failing;
  const Divergence first = Replay(best);
  if (!first.found) return best;
  // Steps after the first divergence never ran, so they are dropped first. Example: a divergence
  // at step 7 of 20 leaves 8 steps.
  if (first.step + 1 < best.steps.size()) best.steps.resize(first.step + 1);
  // Each chunk of the current size is cut in turn. If the rest still diverges, at any step and in
  // any way, the cut is kept and the sequence is truncated after that divergence; start stays put
  // so the next chunk slides into place. A sweep that removes nothing halves the chunk, and the
  // loop ends at 0. Example: 8 steps try chunks of 4, then 2, then 1. A single step gives chunk 0
  // and is returned as it is.
  for (size_t chunk = best.steps.size() / 2; chunk >= 1;) {
    bool removed = false;
    for (size_t start = 0; start < best.steps.size();) {
      Sequence candidate = best;
      const size_t end = std::min(start + chunk, candidate.steps.size());
      candidate.steps.erase(candidate.steps.begin() + static_cast<std::ptrdiff_t>(start),
                            candidate.steps.begin() + static_cast<std::ptrdiff_t>(end));
      const Divergence d = Replay(candidate);
      if (d.found) {
        candidate.steps.resize(std::min(candidate.steps.size(), d.step + 1));
        best = candidate;
        removed = true;
      } else {
        start += chunk;
      }
    }
    if (!removed) chunk /= 2;
  }
  return best;
}

}  // namespace telv::model
