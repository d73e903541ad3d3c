// The background sampler: its pass order, what a failed read costs, its three tests of the stop
// flag, its silence with no active chip, and the cache it fills.
#include <algorithm>
#include <ostream>

#include "bus/smbus.h"
#include "chip/chip_state.h"
#include "fixture.h"

namespace telv::test {
namespace {

using platform::Counters;

class SamplerTest : public TelvTest {
 protected:
  // Gives every sampled register of a chip a value of its own: chip slot in the high nibble.
  void PresetReadings(uint8_t addr, uint8_t salt) {
    for (uint8_t reg : kSampledRegs) host->SetReg(addr, reg, static_cast<uint8_t>(salt + reg));
  }
  std::vector<uint8_t> Record(uint8_t addr) const {
    std::vector<uint8_t> out;
    for (auto& byte : SampleCache[addr & 3]) out.push_back(byte.load());
    return out;
  }
  std::vector<uint8_t> Expected(uint8_t salt) const {
    std::vector<uint8_t> out;
    for (uint8_t reg : kSampledRegs) out.push_back(static_cast<uint8_t>(salt + reg));
    return out;
  }
  static std::vector<Xfer> Concat(std::initializer_list<std::vector<Xfer>> parts) {
    std::vector<Xfer> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  }
  // Starts the sampler routine on a thread of its own, as TelvInit does.
  HANDLE StartSamplerThread() {
    DWORD id = 0;
    return CreateThread(nullptr, 0, SamplerThread, nullptr, 0, &id);
  }
  bool Ended(HANDLE thread) { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }
};

TEST_F(SamplerTest, PassReadsActiveChipsInAddressOrderOncePerSecond) {
  ASSERT_EQ(TelvInit(0x2F), 0u);
  ASSERT_EQ(TelvInit(0x2C), 0u);
  ASSERT_EQ(TelvInit(0x2E), 0u);
  PresetReadings(0x2C, 0x10);
  PresetReadings(0x2E, 0x30);
  PresetReadings(0x2F, 0x40);
  host->ClearLog();

  Advance(999);
  EXPECT_TRUE(host->Log().empty()) << "the first pass after activation comes after one pause";
  Advance(1);
  const std::vector<Xfer> pass = Concat({SampleReads(0x2C), SampleReads(0x2E), SampleReads(0x2F)});
  EXPECT_EQ(Transfers(), pass);
  for (const sim::Request& r : host->Log()) EXPECT_EQ(r.tick, kStartTick + 1000);
  EXPECT_EQ(Record(0x2C), Expected(0x10));
  EXPECT_EQ(Record(0x2E), Expected(0x30));
  EXPECT_EQ(Record(0x2F), Expected(0x40));
  EXPECT_EQ(Record(0x2D), std::vector<uint8_t>(11, 0)) << "an inactive slot is never written";

  host->ClearLog();
  Advance(3000);
  EXPECT_EQ(Transfers(), Concat({pass, pass, pass}));
}

TEST_F(SamplerTest, FirstRecordOfAChipComesWithTheNextPass) {
  ASSERT_EQ(TelvInit(0x2C), 0u);
  Advance(400);
  PresetReadings(0x2D, 0x50);
  ASSERT_EQ(TelvInit(0x2D), 0u);
  EXPECT_EQ(Record(0x2D), std::vector<uint8_t>(11, 0));
  Advance(600);  // the pause that began with the first pass ends here
  EXPECT_EQ(Record(0x2D), Expected(0x50));
}

TEST_F(SamplerTest, FailedReadEndsThatChipsReadsAndKeepsOlderBytes) {
  ASSERT_EQ(TelvInit(0x2C), 0u);
  ASSERT_EQ(TelvInit(0x2D), 0u);
  PresetReadings(0x2C, 0x10);
  PresetReadings(0x2D, 0x20);
  Advance(1000);
  PresetReadings(0x2C, 0x60);
  host->FailNth(0x2C, 0x23, sim::Dir::kRead, 1);
  host->ClearLog();

  Advance(1000);
  const std::vector<Xfer> reads = SampleReads(0x2C);
  EXPECT_EQ(Transfers(),
            Concat({std::vector<Xfer>(reads.begin(), reads.begin() + 4), SampleReads(0x2D)}))
      << "not the rest of 0x2C, but all of 0x2D";
  std::vector<uint8_t> mixed = Expected(0x10);
  std::copy_n(Expected(0x60).begin(), 3, mixed.begin());
  EXPECT_EQ(Record(0x2C), mixed) << "bytes 0-2 new, 3-10 from the pass before";

  host->ClearLog();
  Advance(1000);
  EXPECT_EQ(Transfers(), Concat({SampleReads(0x2C), SampleReads(0x2D)})) << "no retry before";
  EXPECT_EQ(Record(0x2C), Expected(0x60));
}

// A chip that has stopped answering costs one failed read per pass; the chips on either side of
// it keep their readings fresh.
TEST_F(SamplerTest, SilentChipDoesNotFreezeTheOthers) {
  ASSERT_EQ(TelvInit(0x2D), 0u);
  ASSERT_EQ(TelvInit(0x2C), 0u);
  ASSERT_EQ(TelvInit(0x2E), 0u);
  PresetReadings(0x2C, 0x10);
  PresetReadings(0x2E, 0x30);
  Advance(1000);
  PresetReadings(0x2D, 0x20);
  host->FailAddress(0x2D);
  for (uint8_t salt : {0x40, 0x50, 0x60}) {
    PresetReadings(0x2C, salt);
    PresetReadings(0x2E, static_cast<uint8_t>(salt + 8));
    host->ClearLog();
    Advance(1000);
    EXPECT_EQ(Transfers(), Concat({SampleReads(0x2C), {{'R', 0x2D, 0x21, 0}}, SampleReads(0x2E)}));
    EXPECT_EQ(Record(0x2C), Expected(salt)) << "the chip below";
    EXPECT_EQ(Record(0x2E), Expected(static_cast<uint8_t>(salt + 8))) << "the chip above";
  }
  EXPECT_EQ(Record(0x2D), std::vector<uint8_t>(11, 0))
      << "the silent chip's record keeps its bytes";
  EXPECT_EQ(ChipActive[1].load(), 1) << "failures do not deactivate";
  EXPECT_EQ(Counters().live_threads, 1u) << "nor end the sampler";
}

TEST_F(SamplerTest, NoActiveChipMeansNoTransferAndOneWakeUpPerSecond) {
  ASSERT_EQ(TelvInit(0x2C), 0u);
  ChipActive[0].store(0);  // the sampler runs with no active chip
  host->ClearLog();
  const uint64_t waits = platform::Counters().waits_started;
  Advance(10000);
  EXPECT_TRUE(host->Log().empty());
  EXPECT_EQ(platform::Counters().waits_started - waits, 10u);
  ChipActive[0].store(1);
}

TEST_F(SamplerTest, StopAlreadySetEndsTheThreadBeforeAnyPassOrPause) {
  ASSERT_EQ(DeviceOpen(), ERROR_SUCCESS);
  ChipActive[0].store(1);
  SamplerStop.store(1);
  const uint64_t waits = platform::Counters().waits_started;
  HANDLE thread = StartSamplerThread();
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(Ended(thread));
  EXPECT_TRUE(host->Log().empty());
  EXPECT_EQ(platform::Counters().waits_started - waits, 1u) << "only the test's own look";
  CloseHandle(thread);
  ChipActive[0].store(0);
}

// A stop request in the middle of a chip's reads: that chip is read to its end, no chip above it
// is read, and the thread ends only after one full pause.
TEST_F(SamplerTest, StopDuringAPassFinishesTheChipThenPauses) {
  ASSERT_EQ(TelvInit(0x2C), 0u);
  ASSERT_EQ(TelvInit(0x2D), 0u);
  host->ClearLog();
  host->SetRequestHook([](const sim::Request& r) {
    if (r.addr() == 0x2C && r.reg() == 0x22) SamplerStop.store(1);
  });
  Advance(1000);
  host->SetRequestHook(nullptr);
  EXPECT_EQ(Transfers(), SampleReads(0x2C));
  EXPECT_EQ(Counters().live_threads, 1u);
  Advance(999);
  EXPECT_EQ(Counters().live_threads, 1u) << "the pause is a whole 1000 ms";
  Advance(1);
  EXPECT_EQ(Counters().live_threads, 0u);
  EXPECT_EQ(Transfers(), SampleReads(0x2C)) << "no read after the stop request's chip";
}

TEST_F(SamplerTest, StopDuringAPauseEndsTheThreadWhenThePauseIsOver) {
  ASSERT_EQ(TelvInit(0x2C), 0u);
  Advance(300);
  SamplerStop.store(1);
  host->ClearLog();
  Advance(699);
  EXPECT_EQ(Counters().live_threads, 1u);
  Advance(1);
  EXPECT_EQ(Counters().live_threads, 0u);
  EXPECT_TRUE(host->Log().empty());
}

TEST_F(SamplerTest, ReleasedChipKeepsItsRecordAndIsNoLongerRead) {
  ASSERT_EQ(TelvInit(0x2C), 0u);
  ASSERT_EQ(TelvInit(0x2E), 0u);
  PresetReadings(0x2E, 0x30);
  Advance(1000);
  ASSERT_EQ(TelvDeInit(0x2E), 1u);
  PresetReadings(0x2E, 0x70);
  host->ClearLog();
  Advance(2000);
  EXPECT_EQ(Transfers(), Concat({SampleReads(0x2C), SampleReads(0x2C)}));
  EXPECT_EQ(Record(0x2E), Expected(0x30));
  ASSERT_NE(TelvDeInit(0x2C), 0u);
  EXPECT_EQ(Record(0x2E), Expected(0x30)) << "nor does the last release clear the cache";
}

// What the three cached getters answer for a chip, each call starting from kUntouched.
struct CachedAnswer {
  uint32_t temp_result, volt_result, fan_result;
  uint8_t temp, volt, fan;
  bool operator==(const CachedAnswer&) const = default;
};
std::ostream& operator<<(std::ostream& os, const CachedAnswer& a) {
  return os << a.temp_result << "/" << a.volt_result << "/" << a.fan_result << " bytes " << +a.temp
            << "," << +a.volt << "," << +a.fan;
}
CachedAnswer Answer(uint8_t addr) {
  CachedAnswer a{0, 0, 0, kUntouched, kUntouched, kUntouched};
  a.temp_result = TelvTempGet(addr, &a.temp);
  a.volt_result = TelvVoltGet(addr, 3, &a.volt);
  a.fan_result = TelvFanCountGet(addr, 0, &a.fan);
  return a;
}
constexpr CachedAnswer kNoReading{1117, 1117, 1117, kUntouched, kUntouched, kUntouched};
// The readings of a chip preset with `salt` (PresetReadings): registers 0x27, 0x23 and 0x28.
constexpr CachedAnswer Reading(uint8_t salt) {
  return {0,
          0,
          0,
          static_cast<uint8_t>(salt + 0x27),
          static_cast<uint8_t>(salt + 0x23),
          static_cast<uint8_t>(salt + 0x28)};
}

// A value the sampler did not read is no reading. The cached values of a chip count from the
// first complete pass after its TelvInit; a pass that fails on the chip (even on a register past
// the one a getter reads) stops them counting until the next complete pass; a release leaves the
// last readings counting, and a new TelvInit, or a failed one, stops them until its first pass.
TEST_F(SamplerTest, CachedValuesCountOnlyFromACompletePassUnderTheCurrentInitialisation) {
  PresetReadings(0x2C, 0x10);
  EXPECT_EQ(Answer(0x2C), kNoReading) << "never sampled";
  ASSERT_EQ(TelvInit(0x2C), 0u);
  EXPECT_EQ(Answer(0x2C), kNoReading) << "initialised, not yet sampled";
  Advance(1000);
  EXPECT_EQ(Answer(0x2C), Reading(0x10)) << "after the first complete pass";

  PresetReadings(0x2C, 0x60);
  host->FailNth(0x2C, 0x41, sim::Dir::kRead, 1);
  Advance(1000);
  EXPECT_EQ(Answer(0x2C), kNoReading) << "a pass failed on the chip";
  Advance(1000);
  EXPECT_EQ(Answer(0x2C), Reading(0x60)) << "the next complete pass";

  ASSERT_NE(TelvDeInit(0x2C), 0u);
  EXPECT_EQ(Answer(0x2C), Reading(0x60)) << "a release keeps the last readings";
  ASSERT_EQ(TelvInit(0x2C), 0u);
  EXPECT_EQ(Answer(0x2C), kNoReading) << "initialised anew, not yet sampled";
  Advance(1000);
  EXPECT_EQ(Answer(0x2C), Reading(0x60));

  ASSERT_NE(TelvDeInit(0x2C), 0u);
  host->FailNth(0x2C, 0x3A, sim::Dir::kWrite, 1);
  EXPECT_EQ(TelvInit(0x2C), 1117u);
  EXPECT_EQ(Answer(0x2C), kNoReading) << "after a failed TelvInit";
}

}  // namespace
}  // namespace telv::test
