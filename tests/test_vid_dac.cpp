// The VID code, assembled from registers 0x47 and 0x49, and the DAC output register, whose failed
// write releases the chip.
#include "bus/smbus.h"
#include "chip/chip_state.h"
#include "fixture.h"

namespace telv::test {
namespace {

// Chip 0x2C initialised, register 0x47 = 0xA5 and register 0x49 = 0x03: VID code 0x15.
class VidDacTest : public TelvTest {
 protected:
  void SetUp() override {
    TelvTest::SetUp();
    ASSERT_EQ(TelvInit(0x2C), TELV_OK);
    host->SetReg(0x2C, 0x47, 0xA5);
    host->SetReg(0x2C, 0x49, 0x03);
  }
};

class VidDacCase : public VidDacTest, public ::testing::WithParamInterface<ApiCase> {};

TEST_P(VidDacCase, ResultTransfersAndCallersByte) { ExpectCase(GetParam()); }

const std::vector<Xfer> kVidReads = {{'R', 0x2C, 0x47, 0}, {'R', 0x2C, 0x49, 0}};

INSTANTIATE_TEST_SUITE_P(
    VidGet, VidDacCase,
    ::testing::Values(
        ApiCase{"Code", [](uint8_t* b) { return TelvVidGet(0x2C, b); }, TELV_OK, kVidReads, 0x15},
        ApiCase{"AddressLowByte", [](uint8_t* b) { return TelvVidGet(0x12C, b); }, TELV_OK,
                kVidReads, 0x15},
        ApiCase{"FirstReadFails", [](uint8_t* b) { return TelvVidGet(0x2C, b); }, 1117,
                {{'R', 0x2C, 0x47, 0}}, kUntouched, sim::FaultRule{0x2C, 0x47}},
        ApiCase{"SecondReadFailsLeavesBits0To3", [](uint8_t* b) { return TelvVidGet(0x2C, b); },
                1117, kVidReads, 0x05, sim::FaultRule{0x2C, 0x49}},
        ApiCase{"Address2B", [](uint8_t* b) { return TelvVidGet(0x2B, b); }, 87, {}},
        ApiCase{"Address30", [](uint8_t* b) { return TelvVidGet(0x30, b); }, 87, {}},
        ApiCase{"NullPointer", [](uint8_t*) { return TelvVidGet(0x2C, nullptr); }, 87, {}}),
    ApiCaseName);

INSTANTIATE_TEST_SUITE_P(
    DacSet, VidDacCase,
    ::testing::Values(
        ApiCase{"Zero", [](uint8_t*) { return TelvDacSet(0x2C, 0x00); }, TELV_OK,
                {{'W', 0x2C, 0x19, 0x00}}},
        ApiCase{"FF", [](uint8_t*) { return TelvDacSet(0x2C, 0xFF); }, TELV_OK,
                {{'W', 0x2C, 0x19, 0xFF}}},
        ApiCase{"LowBytesOfEveryArgument", [](uint8_t*) { return TelvDacSet(0x12C, 0x1AB); },
                TELV_OK, {{'W', 0x2C, 0x19, 0xAB}}},
        ApiCase{"ChipNeverInitialised", [](uint8_t*) { return TelvDacSet(0x2F, 0x80); }, TELV_OK,
                {{'W', 0x2F, 0x19, 0x80}}},
        ApiCase{"Address2B", [](uint8_t*) { return TelvDacSet(0x2B, 1); }, 87, {}},
        ApiCase{"Address30", [](uint8_t*) { return TelvDacSet(0x30, 1); }, 87, {}}),
    ApiCaseName);

// Bit 4 of the code is bit 0 of register 0x49 alone; bits 5-7 stay clear.
TEST_F(VidDacTest, VidCodeTakesFourBitsAndOne) {
  struct Row {
    uint8_t reg47;
    uint8_t reg49;
    uint8_t vid;
  };
  for (const Row& row : {Row{0xA5, 0x03, 0x15}, Row{0xA5, 0xFE, 0x05}, Row{0xFF, 0xFF, 0x1F},
                         Row{0xF0, 0x01, 0x10}, Row{0x00, 0x00, 0x00}}) {
    host->SetReg(0x2C, 0x47, row.reg47);
    host->SetReg(0x2C, 0x49, row.reg49);
    uint8_t vid = kUntouched;
    EXPECT_EQ(TelvVidGet(0x2C, &vid), TELV_OK);
    EXPECT_EQ(vid, row.vid) << std::hex << "0x47 = " << +row.reg47 << ", 0x49 = " << +row.reg49;
  }
}

TEST_F(VidDacTest, VidNeedsNoInitialisedChipButAnOpenDevice) {
  host->SetReg(0x2E, 0x47, 0x07);
  host->SetReg(0x2E, 0x49, 0x01);
  uint8_t vid = kUntouched;
  EXPECT_EQ(TelvVidGet(0x2E, &vid), TELV_OK);
  EXPECT_EQ(vid, 0x17);

  ASSERT_NE(TelvDeInit(0x2C), 0u);
  host->ClearLog();
  vid = kUntouched;
  EXPECT_EQ(TelvVidGet(0x2C, &vid), 1117u);
  EXPECT_EQ(vid, kUntouched);
  EXPECT_TRUE(Transfers().empty());
}

// The release of the last chip closes the device at once, as TelvDeInit would: another process
// may be waiting for the adapter, which is held exclusively.
TEST_F(VidDacTest, FailedDacWriteReleasesTheOnlyChipAndClosesTheDevice) {
  host->FailNth(0x2C, 0x19, sim::Dir::kWrite, 1);
  EXPECT_EQ(TelvDacSet(0x2C, 0x40), 1117u);
  EXPECT_EQ(ChipActive[0].load(), 0);
  EXPECT_EQ(InitCount.load(), 0);
  EXPECT_EQ(DeviceHandle.load(), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(host->IsOpen()) << "the device was left open";
  EXPECT_EQ(host->Closes(), 1u);
  ASSERT_TRUE(platform::SettleThreads());
  EXPECT_EQ(platform::Counters().live_threads, at_start.live_threads) << "the sampler has ended";

  host->ClearLog();
  uint8_t limit = kUntouched;
  EXPECT_EQ(TelvFanLimitGet(0x2C, 0, &limit), 1117u);
  EXPECT_TRUE(Transfers().empty());
  EXPECT_EQ(host->ClosedHandleRequests(), 0u);
  // A later TelvDeInit finds nothing to release; TelvInit opens the device anew.
  EXPECT_EQ(TelvDeInit(0x2C), 0u);
  EXPECT_EQ(host->Closes(), 1u);
  EXPECT_EQ(TelvInit(0x2C), TELV_OK);
  EXPECT_EQ(host->Opens(), 2u);
  EXPECT_EQ(InitCount.load(), 1);
  EXPECT_EQ(TelvDacSet(0x2C, 0x40), TELV_OK);
}

TEST_F(VidDacTest, FailedDacWriteReleasesOnlyItsOwnChip) {
  ASSERT_EQ(TelvInit(0x2D), TELV_OK);
  host->FailNth(0x2D, 0x19, sim::Dir::kWrite, 1);
  EXPECT_EQ(TelvDacSet(0x2D, 0x40), 1117u);
  EXPECT_EQ(ChipActive[1].load(), 0);
  EXPECT_EQ(ChipActive[0].load(), 1);
  EXPECT_EQ(InitCount.load(), 1);
  EXPECT_TRUE(host->IsOpen());
  // The sampler now reads 0x2C only.
  host->ClearLog();
  Advance(1000);
  EXPECT_EQ(Transfers(), SampleReads(0x2C));
}

// The release is that of TelvDeInit: a chip that is not active releases nothing, so the count of
// the chips that are stays right, and does not wrap when no chip is initialised at all.
TEST_F(VidDacTest, FailedDacWriteOnAnInactiveChipReleasesNothing) {
  host->FailAddress(0x2E);
  EXPECT_EQ(TelvDacSet(0x2E, 0x40), 1117u);
  EXPECT_EQ(InitCount.load(), 1);
  EXPECT_EQ(ChipActive[0].load(), 1);
  EXPECT_TRUE(host->IsOpen());

  ASSERT_NE(TelvDeInit(0x2C), 0u);
  host->ClearLog();
  EXPECT_EQ(TelvDacSet(0x2C, 0x40), 1117u) << "the device is closed";
  EXPECT_TRUE(Transfers().empty());
  EXPECT_EQ(InitCount.load(), 0);
  EXPECT_EQ(TelvInit(0x2C), TELV_OK) << "a count that wrapped would keep the device closed";
  EXPECT_TRUE(host->IsOpen());
  EXPECT_EQ(InitCount.load(), 1);
}

TEST_F(VidDacTest, BadAddressReleasesNothing) {
  EXPECT_EQ(TelvDacSet(0x30, 0x40), 87u);
  EXPECT_EQ(TelvDacSet(0x2B, 0x40), 87u);
  EXPECT_EQ(InitCount.load(), 1);
  EXPECT_EQ(ChipActive[0].load(), 1);
  EXPECT_TRUE(host->IsOpen());
}

}  // namespace
}  // namespace telv::test
