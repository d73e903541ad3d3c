// Chip initialisation and release: the register sequence, its rollback, the first-use steps
// (open, sampler start) and their failures, and what a release does and returns.
#include "bus/smbus.h"
#include "chip/chip_state.h"
#include "fixture.h"

namespace telv::test {
namespace {

using platform::Counters;

class LifetimeTest : public TelvTest {
 protected:
  bool DeviceOpen() const { return DeviceHandle.load() != INVALID_HANDLE_VALUE; }
  uint32_t LiveThreads() const { return Counters().live_threads; }
};

TEST_F(LifetimeTest, AddressRangeAndLowByte) {
  struct Case {
    uint32_t arg;
    uint32_t result;
  };
  const Case cases[] = {{0x2B, 87}, {0x30, 87}, {0x00, 87}, {0xFF, 87}, {0x12B, 87},
                        {0x2C, 0},  {0x2D, 0},  {0x2E, 0},  {0x2F, 0},  {0x12C, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    host->ClearLog();
    EXPECT_EQ(TelvInit(c.arg), c.result);
    if (c.result != 0) EXPECT_TRUE(host->Log().empty()) << "a refused address reaches the bus";
  }
  // 0x12C named chip 0x2C, which was already active: no second sequence.
  EXPECT_EQ(InitCount.load(), 4);
}

TEST_F(LifetimeTest, SequenceIsExactAndKeepsUnnamedBits) {
  // The read-modify-writes change only the bits they name.
  host->SetReg(0x2E, 0x4D, 0xF0);
  host->SetReg(0x2E, 0x4C, 0x10);
  host->SetReg(0x2E, 0x4B, 0xFF);
  ASSERT_EQ(TelvInit(0x2E), 0u);
  std::vector<Xfer> expected = InitTransfers(0x2E);
  expected[19] = {'R', 0x2E, 0x4D, 0}, expected[20] = {'W', 0x2E, 0x4D, 0xF7};
  expected[21] = {'R', 0x2E, 0x4C, 0}, expected[22] = {'W', 0x2E, 0x4C, 0x11};
  expected[23] = {'R', 0x2E, 0x4B, 0}, expected[24] = {'W', 0x2E, 0x4B, 0xFE};
  EXPECT_EQ(Transfers(), expected);
  EXPECT_EQ(Transfers().size(), 27u);
  EXPECT_EQ(host->Reg(0x2E, 0x40), 0x81) << "0x40: 0x80 first, then bit 3 cleared, bit 0 set";
  EXPECT_EQ(ChipActive[2].load(), 1);
  EXPECT_EQ(InitCount.load(), 1);
}

TEST_F(LifetimeTest, ConfigRegisterKeepsOtherBitsOnItsLastStep) {
  // A chip whose register 0x40 reads back with bit 3 set and other bits of its own.
  host->SetRequestHook([this](const sim::Request& r) {
    if (r.is_write() && r.reg() == 0x40 && r.data() == 0x80) host->SetReg(r.addr(), 0x40, 0xAC);
  });
  ASSERT_EQ(TelvInit(0x2C), 0u);
  EXPECT_EQ(host->Reg(0x2C, 0x40), 0xA5);  // (0xAC AND 0xF7) OR 0x01
}

TEST_F(LifetimeTest, ActiveChipIsNotInitialisedTwice) {
  ASSERT_EQ(TelvInit(0x2C), 0u);
  host->ClearLog();
  EXPECT_EQ(TelvInit(0x2C), 0u);
  EXPECT_EQ(TelvInit(0x22C), 0u);
  EXPECT_TRUE(host->Log().empty());
  EXPECT_EQ(InitCount.load(), 1);
  EXPECT_EQ(TelvDeInit(0x2C), 1u) << "one release after repeated inits closes the device";
  EXPECT_FALSE(DeviceOpen());
}

TEST_F(LifetimeTest, TwoChipsShareOneDeviceAndOneSampler) {
  const uint64_t threads_before = Counters().threads_created;
  ASSERT_EQ(TelvInit(0x2C), 0u);
  ASSERT_EQ(TelvInit(0x2D), 0u);
  EXPECT_EQ(host->Opens(), 1u);
  EXPECT_EQ(Counters().threads_created - threads_before, 1u);
  EXPECT_EQ(LiveThreads(), 1u);
  EXPECT_EQ(InitCount.load(), 2);
  EXPECT_EQ(TelvDeInit(0x2D), 1u) << "the remaining count";
  EXPECT_TRUE(DeviceOpen());
  EXPECT_EQ(TelvDeInit(0x2C), 1u) << "the truth value of the close";
  EXPECT_FALSE(DeviceOpen());
  EXPECT_EQ(host->Closes(), 1u);
  EXPECT_EQ(LiveThreads(), 0u) << "the last release waits for the sampler to end";
}

TEST_F(LifetimeTest, FailedCloseIsReportedButDeviceCountsAsClosed) {
  ASSERT_EQ(TelvInit(0x2C), 0u);
  host->FailClose(true);
  EXPECT_EQ(TelvDeInit(0x2C), 0u);
  EXPECT_FALSE(DeviceOpen());
  host->FailClose(false);
  EXPECT_EQ(TelvInit(0x2C), 0u) << "the next first initialisation opens the device again";
  EXPECT_EQ(host->Opens(), 2u);
}

TEST_F(LifetimeTest, FailedOpenReturnsSystemCodeAndIsRetried) {
  for (uint32_t error : {2u, 5u, 32u, 170u}) {
    SCOPED_TRACE(error);
    host->FailOpen(error);
    EXPECT_EQ(TelvInit(0x2D), error);
    EXPECT_FALSE(DeviceOpen());
    EXPECT_EQ(InitCount.load(), 0);
    EXPECT_EQ(ChipActive[1].load(), 0);
    EXPECT_EQ(LiveThreads(), 0u) << "no sampler without a device";
    EXPECT_TRUE(host->Log().empty());
  }
  host->FailOpen(0);
  EXPECT_EQ(TelvInit(0x2D), 0u);
  EXPECT_EQ(host->Opens(), 1u);
}

TEST_F(LifetimeTest, NoDriverAtAllGivesFileNotFound) {
  sim::InstallSimHost(nullptr);  // nothing stands behind "\\.\SMB0" on this platform build
  EXPECT_EQ(TelvInit(0x2C), 2u);
  sim::InstallSimHost(host);
  EXPECT_EQ(TelvInit(0x2C), 0u);
}

TEST_F(LifetimeTest, SamplerThatDoesNotStartUndoesFirstUse) {
  platform::FailNextThreadCreation();
  EXPECT_EQ(TelvInit(0x2C), 31u);
  EXPECT_FALSE(DeviceOpen());
  EXPECT_EQ(host->Closes(), 1u);
  EXPECT_EQ(InitCount.load(), 0);
  EXPECT_EQ(ChipActive[0].load(), 0);
  EXPECT_EQ(SamplerStop.load(), 1);
  EXPECT_TRUE(host->Log().empty());
  EXPECT_EQ(TelvInit(0x2C), 0u) << "the next call starts everything again";
  EXPECT_EQ(LiveThreads(), 1u);
}

// A failure at any of the 27 transfers: 1117, the transfers stop there, and the chip's own
// initialisation is undone, alone and beside an initialised chip.
TEST_F(LifetimeTest, RollbackAtEveryTransfer) {
  const std::vector<Xfer> sequence = InitTransfers(0x2F);
  for (bool other_chip : {false, true}) {
    for (size_t failing = 0; failing < sequence.size(); ++failing) {
      SCOPED_TRACE(testing::Message() << "transfer " << failing + 1 << " other chip " << other_chip);
      ResetForTests();
      host = std::make_shared<sim::SimHost>();
      sim::InstallSimHost(host);
      if (other_chip) ASSERT_EQ(TelvInit(0x2C), 0u);
      host->ClearLog();
      const Xfer& x = sequence[failing];
      // Count how often the same register and direction came before, to fail this very one.
      uint32_t nth = 1;
      for (size_t i = 0; i < failing; ++i)
        if (sequence[i].reg == x.reg && sequence[i].dir == x.dir) ++nth;
      host->FailNth(0x2F, x.reg, x.dir == 'R' ? sim::Dir::kRead : sim::Dir::kWrite, nth);

      EXPECT_EQ(TelvInit(0x2F), 1117u);
      const std::vector<Xfer> seen = Transfers();
      ASSERT_EQ(seen.size(), failing + 1);
      EXPECT_EQ(seen, std::vector<Xfer>(sequence.begin(), sequence.begin() + failing + 1));
      EXPECT_EQ(ChipActive[3].load(), 0);
      EXPECT_EQ(InitCount.load(), other_chip ? 1 : 0);
      EXPECT_EQ(DeviceOpen(), other_chip);
      EXPECT_EQ(LiveThreads(), other_chip ? 1u : 0u);
      if (other_chip) EXPECT_EQ(ChipActive[0].load(), 1);
    }
  }
}

TEST_F(LifetimeTest, RollbackKeepsRegistersWrittenBeforeTheFailure) {
  host->SetReg(0x2C, 0x3A, 0x11);
  host->SetReg(0x2C, 0x3B, 0x22);
  host->FailNth(0x2C, 0x3A, sim::Dir::kWrite, 1);
  EXPECT_EQ(TelvInit(0x2C), 1117u);
  EXPECT_EQ(host->Reg(0x2C, 0x40), 0x80);
  EXPECT_EQ(host->Reg(0x2C, 0x2B), 0xFF);
  EXPECT_EQ(host->Reg(0x2C, 0x38), 0xC9);
  EXPECT_EQ(host->Reg(0x2C, 0x39), 0x7F);
  EXPECT_EQ(host->Reg(0x2C, 0x3A), 0x11);
  EXPECT_EQ(host->Reg(0x2C, 0x3B), 0x22) << "nothing after the failing step";
  EXPECT_EQ(InitCount.load(), 0);
  EXPECT_FALSE(DeviceOpen());
  EXPECT_EQ(SamplerStop.load(), 1);
}

TEST_F(LifetimeTest, ReleaseAfterLastOpensAndProgramsAnew) {
  ASSERT_EQ(TelvInit(0x2D), 0u);
  ASSERT_NE(TelvDeInit(0x2D), 0u);
  host->ClearLog();
  ASSERT_EQ(TelvInit(0x2D), 0u);
  EXPECT_EQ(Transfers(), InitTransfers(0x2D)) << "the register 0x40 RMW reads the 0x80 written";
  EXPECT_EQ(host->Opens(), 2u);
  EXPECT_EQ(LiveThreads(), 1u) << "never two samplers";
}

// Releasing what is not initialised releases nothing: the count neither drops under chips that
// are still active nor wraps below zero.
TEST_F(LifetimeTest, ReleaseOfWhatIsNotInitialisedChangesNothing) {
  const uint32_t strays[] = {0x2C, 0x2F, 0x30, 0x2B, 0x00, 0x130};
  for (uint32_t stray : strays) EXPECT_EQ(TelvDeInit(stray), 0u) << stray;
  EXPECT_EQ(InitCount.load(), 0);

  ASSERT_EQ(TelvInit(0x2D), 0u);
  for (uint32_t stray : strays) EXPECT_EQ(TelvDeInit(stray), 1u) << stray;
  EXPECT_EQ(InitCount.load(), 1);
  EXPECT_TRUE(DeviceOpen());
  EXPECT_EQ(ChipActive[1].load(), 1);
  EXPECT_EQ(LiveThreads(), 1u);

  host->ClearLog();
  uint8_t limit = 0;
  EXPECT_EQ(TelvFanLimitGet(0x2D, 0, &limit), 0u) << "the active chip still works";
  EXPECT_EQ(limit, 0xFF);
  ASSERT_NE(TelvDeInit(0x2D), 0u);
  EXPECT_EQ(TelvDeInit(0x2D), 0u) << "a second release of the same chip";
  EXPECT_EQ(TelvInit(0x2E), 0u) << "the device opens again: the count never wrapped";
}

// The last release neither waits out the sampler's pause nor lets the sampler touch the device
// afterwards; on the virtual clock no time passes while it runs.
TEST_F(LifetimeTest, LastReleaseCutsThePauseShort) {
  ASSERT_EQ(TelvInit(0x2C), 0u);
  Advance(1500);  // the sampler is half way through a pause
  const DWORD before = GetTickCount();
  const uint64_t waits = platform::Counters().waits_started;
  host->ClearLog();
  EXPECT_NE(TelvDeInit(0x2C), 0u);
  EXPECT_EQ(GetTickCount(), before);
  EXPECT_EQ(LiveThreads(), 0u);
  EXPECT_TRUE(host->Log().empty()) << "no pass after the stop request";
  EXPECT_EQ(platform::Counters().waits_started - waits, 2u)
      << "only the release's own waits: for the sampler's last request and for its thread's end";
}

TEST_F(LifetimeTest, CyclesLeaveNoThreadOrHandleBehind) {
  for (int cycle = 0; cycle < 200; ++cycle) {
    ASSERT_EQ(TelvInit(0x2C + (cycle & 3)), 0u);
    if (cycle % 3 == 0) Advance(1000);
    ASSERT_NE(TelvDeInit(0x2C + (cycle & 3)), 0u);
    ASSERT_EQ(LiveThreads(), 0u);
    ASSERT_EQ(Counters().open_handles, at_start.open_handles);
  }
}

}  // namespace
}  // namespace telv::test
