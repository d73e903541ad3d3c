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
constexpr int kMinRounds = 200;
constexpr int kAdvanceSteps = 40;
constexpr uint64_t kAdvanceStepMs = 125;  // 5000 ms of virtual time in all

// The registers of chip `addr` as the workers expect them: fixed readings the sampler copies
// into the cache, fixed status registers.
uint8_t Reading(uint8_t addr, uint8_t reg) { return static_cast<uint8_t>(addr + reg); }

class ConcurrencyTest : public TelvTest {};

// One worker per chip: cached getters, limit writes and reads of its own chip, VID reads and the
// status of its own chip and of a chip that all workers poll. Every result must be exact.
void Worker(uint8_t addr, const std::atomic<bool>& time_done, std::atomic<int>& failures) {
  auto check = [&failures](bool ok) {
    if (!ok) failures.fetch_add(1);
  };
  for (int round = 0; round < kMinRounds || !time_done.load(); ++round) {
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

  std::atomic<bool> time_done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (uint8_t addr : kWorkerChips)
    workers.emplace_back(Worker, addr, std::cref(time_done), std::ref(failures));
  bool advanced = true;
  std::thread clock([&] {
    for (int step = 0; step < kAdvanceSteps; ++step)
      advanced = platform::AdvanceClock(kAdvanceStepMs) && advanced;
    time_done.store(true);
  });
  clock.join();
  for (std::thread& worker : workers) worker.join();

  EXPECT_TRUE(advanced);
  EXPECT_EQ(failures.load(), 0);

  // The sampler kept reading the three chips; the shared chip's status registers were read at
  // most once per window however often the workers asked: one window per 401 ms of the 5000 ms,
  // plus the refreshes the workers may have made together while its cache was still unfilled.
  size_t sampler_temp_reads = 0;
  size_t shared_status_reads = 0;
  for (const Xfer& x : Transfers()) {
    if (x.reg == 0x27) ++sampler_temp_reads;
    if (x.addr == kSharedChip && x.reg == 0x41) ++shared_status_reads;
  }
  EXPECT_EQ(sampler_temp_reads, 3u * (kAdvanceSteps * kAdvanceStepMs / 1000));
  EXPECT_GE(shared_status_reads, 1u);
  EXPECT_LE(shared_status_reads, kAdvanceSteps * kAdvanceStepMs / 402 + 1 + 3);
}

}  // namespace
}  // namespace telv::test
