// The monitoring exports called from several threads at once, beside the running sampler, while
// another thread moves virtual time on. Built with -fsanitize=thread this run must be clean.
#include <atomic>
#include <thread>
#include <vector>

#include "fixture.h"

namespace telv::test {
namespace {

constexpr uint8_t kWorkerChips[] = {0x2C, 0x2D, 0x2E};
constexpr uint8_t kSharedChip = 0x2F;  // not initialised: only TelvStatusGet reads its registers
constexpr int kAdvanceSteps = 40;
constexpr uint64_t kAdvanceStepMs = 125;  // 5000 ms of virtual time in all
constexpr int kRoundsPerStep = 5;         // each worker's rounds at each virtual time
constexpr int kWorkers = sizeof kWorkerChips;

// The registers of chip `addr` as the workers expect them: fixed readings the sampler copies
// into the cache, fixed status registers.
uint8_t Reading(uint8_t addr, uint8_t reg) { return static_cast<uint8_t>(addr + reg); }

// Keeps the workers and the clock in step: at every virtual time each worker makes
// kRoundsPerStep rounds, and the clock moves on once all of them have.
struct Pace {
  std::atomic<int> step{0};
  std::atomic<int> rounds{0};
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
};

class ConcurrencyTest : public TelvTest {};

// One worker per chip: cached getters, limit writes and reads of its own chip, VID reads and the
// status of its own chip and of a chip that all workers poll. Every result must be exact.
void Worker(uint8_t addr, Pace& pace) {
  auto check = [&pace](bool ok) {
    if (!ok) pace.failures.fetch_add(1);
  };
  int step = -1;
  int in_step = 0;
  for (int round = 0; !pace.done.load();) {
    if (pace.step.load() != step) {
      step = pace.step.load();
      in_step = 0;
    }
    if (in_step == kRoundsPerStep) {
      std::this_thread::yield();
      continue;
    }
    const auto value = static_cast<uint8_t>(round);
    uint8_t byte = 0;
    check(TelvTempGet(addr, &byte) == TELV_OK && byte == Reading(addr, 0x27));
    const auto ch = static_cast<uint8_t>(round % 6);
    static constexpr uint8_t kReadingRegs[] = {0x21, 0x20, 0x22, 0x23, 0x24, 0x25};
    check(TelvVoltGet(addr, ch, &byte) == TELV_OK && byte == Reading(addr, kReadingRegs[ch]));
    check(TelvFanCountGet(addr, round & 1, &byte) == TELV_OK &&
          byte == Reading(addr, static_cast<uint8_t>(0x28 + (round & 1))));

    check(TelvVoltLimitSet(addr, ch, 1, value) == TELV_OK);
    check(TelvVoltLimitGet(addr, ch, 1, &byte) == TELV_OK && byte == value);
    check(TelvFanLimitSet(addr, round & 1, value) == TELV_OK);
    check(TelvFanLimitGet(addr, round & 1, &byte) == TELV_OK && byte == value);
    check(TelvTempLimitSet(addr, 2, round & 7) == TELV_OK);
    check(TelvTempLimitGet(addr, 2, &byte) == TELV_OK && byte == (round & 7));
    check(TelvFanDivisorSet(addr, 0, round & 3) == TELV_OK);
    check(TelvFanDivisorGet(addr, 0, &byte) == TELV_OK && byte == (round & 3));
    check(TelvVidGet(addr, &byte) == TELV_OK && byte == 0x1A);

    uint8_t s1 = 0, s2 = 0;
    check(TelvStatusGet(addr, &s1, &s2) == TELV_OK && s1 == 0x5F && s2 == 0x81);
    check(TelvStatusGet(kSharedChip, &s1, &s2) == TELV_OK && s1 == 0x5F && s2 == 0x81);
    ++round;
    ++in_step;
    pace.rounds.fetch_add(1);
  }
}

TEST_F(ConcurrencyTest, ExportsFromThreeThreadsBesideTheSampler) {
  for (uint8_t addr : kWorkerChips) {
    ASSERT_EQ(TelvInit(addr), TELV_OK);
    for (uint8_t reg : {0x21, 0x20, 0x22, 0x23, 0x24, 0x25, 0x27, 0x28, 0x29})
      host->SetReg(addr, reg, Reading(addr, reg));
  }
  for (uint8_t addr : {0x2C, 0x2D, 0x2E, 0x2F}) {
    host->SetReg(addr, 0x41, 0x7F);  // masked: 0x5F
    host->SetReg(addr, 0x42, 0xFD);  // masked: 0x81
    host->SetReg(addr, 0x47, 0x0A);
    host->SetReg(addr, 0x49, 0x01);
  }
  Advance(1000);  // one pass fills the cache
  host->ClearLog();

  Pace pace;
  std::vector<std::thread> workers;
  for (uint8_t addr : kWorkerChips) workers.emplace_back(Worker, addr, std::ref(pace));
  bool advanced = true;
  std::thread clock([&] {
    for (int step = 0;; ++step) {
      while (pace.rounds.load() < (step + 1) * kRoundsPerStep * kWorkers)
        std::this_thread::yield();
      if (step == kAdvanceSteps) break;
      advanced = platform::AdvanceClock(kAdvanceStepMs) && advanced;
      pace.step.store(step + 1);
    }
    pace.done.store(true);
  });
  clock.join();
  for (std::thread& worker : workers) worker.join();

  EXPECT_TRUE(advanced);
  EXPECT_EQ(pace.failures.load(), 0);
  EXPECT_EQ(pace.rounds.load(), (kAdvanceSteps + 1) * kRoundsPerStep * kWorkers);

  // The sampler kept reading the three chips once a second. The shared chip's status registers
  // were read once per window however often the workers asked: time moves in steps of 125 ms, so
  // a window runs out at every fourth step, 11 refreshes from step 0 to step 40, and while the
  // cache was still unfilled at step 0 the other two workers may have refreshed it as well.
  size_t sampler_temp_reads = 0;
  size_t shared_status_reads = 0;
  for (const Xfer& x : Transfers()) {
    if (x.reg == 0x27) ++sampler_temp_reads;
    if (x.addr == kSharedChip && x.reg == 0x41) ++shared_status_reads;
  }
  EXPECT_EQ(sampler_temp_reads, 3u * (kAdvanceSteps * kAdvanceStepMs / 1000));
  EXPECT_GE(shared_status_reads, 11u);
  EXPECT_LE(shared_status_reads, 11u + kWorkers - 1);
}

}  // namespace
}  // namespace telv::test
