// Voltages: the six cached readings, and each channel's low and high limit on the chip.
#include "fixture.h"

namespace telv::test {
namespace {

// Each channel's reading register, low limit register and high limit register, by channel.
struct ChannelRegs {
  uint8_t reading;
  uint8_t low;
  uint8_t high;
};
// Channels do not follow register order: channel 0 reads 0x21 and channel 1 reads 0x20. Each low
// limit sits one register above its high limit, so channel 0 has low 0x2E and high 0x2D, and
// channel 5 has low 0x36 and high 0x35.
constexpr ChannelRegs kChannels[] = {
    {0x21, 0x2E, 0x2D}, {0x20, 0x2C, 0x2B}, {0x22, 0x30, 0x2F},
    {0x23, 0x32, 0x31}, {0x24, 0x34, 0x33}, {0x25, 0x36, 0x35},
};

// Chip 0x2C initialised and sampled once. Every reading and limit register holds a byte of its
// own: readings 0x90 + channel, low limits 0x10 + channel, high limits 0xE0 + channel.
class VoltageTest : public TelvTest {
 protected:
  // Every VoltageTest starts on an initialised chip 0x2C whose cached readings were taken from the
  // bytes set below.
  void SetUp() override {
    TelvTest::SetUp();
    ASSERT_EQ(TelvInit(0x2C), TELV_OK);
    // Each register gets a different byte, so a call that picks the wrong register returns the
    // wrong value. For channel 3 the bytes are reading 0x93, low 0x13 and high 0xE3.
    for (uint8_t ch = 0; ch < 6; ++ch) {
      host->SetReg(0x2C, kChannels[ch].reading, static_cast<uint8_t>(0x90 + ch));
      host->SetReg(0x2C, kChannels[ch].low, static_cast<uint8_t>(0x10 + ch));
      host->SetReg(0x2C, kChannels[ch].high, static_cast<uint8_t>(0xE0 + ch));
    }
    // The registers must hold their bytes before time advances. The VoltGet cases expect no
    // transfer at all, so their readings come from the sampling done during this advance.
    Advance(1000);
  }
};

class VoltageCase : public VoltageTest, public ::testing::WithParamInterface<ApiCase> {};

// Each case gives the call, the expected result, the expected transfers and the byte the caller
// should end up with.
TEST_P(VoltageCase, ResultTransfersAndCallersByte) { ExpectCase(GetParam()); }

// Makes every transfer to register 0x2E of chip 0x2C fail. That register is channel 0's low limit,
// used by the ReadFails and WriteFails cases.
const sim::FaultRule kFail2E{0x2C, 0x2E};

// Only the low byte of the address and channel counts: 0x12C is chip 0x2C, and channel 0x105 is
// channel 5, giving 0x95. Addresses 0x2B and 0x30 are refused with 87. Address 0x2F is accepted
// but gives 1117 because it was never sampled. No VoltGet case expects a transfer.
INSTANTIATE_TEST_SUITE_P(
    VoltGet, VoltageCase,
    ::testing::Values(
        ApiCase{"Channel0FromRegister21", [](uint8_t* b) { return TelvVoltGet(0x2C, 0, b); },
                TELV_OK, {}, 0x90},
        ApiCase{"Channel1FromRegister20", [](uint8_t* b) { return TelvVoltGet(0x2C, 1, b); },
                TELV_OK, {}, 0x91},
        ApiCase{"Channel5", [](uint8_t* b) { return TelvVoltGet(0x2C, 5, b); }, TELV_OK, {}, 0x95},
        ApiCase{"Channel0x105IsChannel5", [](uint8_t* b) { return TelvVoltGet(0x2C, 0x105, b); },
                TELV_OK, {}, 0x95},
        ApiCase{"AddressLowByte", [](uint8_t* b) { return TelvVoltGet(0x12C, 2, b); }, TELV_OK, {},
                0x92},
        ApiCase{"OtherSlotNeverSampledIsNoReading",
                [](uint8_t* b) { return TelvVoltGet(0x2F, 0, b); }, 1117, {}},
        ApiCase{"Address2B", [](uint8_t* b) { return TelvVoltGet(0x2B, 0, b); }, 87, {}},
        ApiCase{"Address30", [](uint8_t* b) { return TelvVoltGet(0x30, 0, b); }, 87, {}},
        ApiCase{"Channel6", [](uint8_t* b) { return TelvVoltGet(0x2C, 6, b); }, 87, {}},
        ApiCase{"Channel255", [](uint8_t* b) { return TelvVoltGet(0x2C, 255, b); }, 87, {}},
        ApiCase{"NullPointer", [](uint8_t*) { return TelvVoltGet(0x2C, 0, nullptr); }, 87, {}}),
    ApiCaseName);

// Selector 0 picks the low limit and 1 the high limit, each read in one transfer. Worked example:
// (0x12C, 0x105, 0x101) becomes chip 0x2C, channel 5, selector 1, which reads high register 0x35
// and gets 0xE5. A failed read returns 1117 and leaves the caller's byte alone.
INSTANTIATE_TEST_SUITE_P(
    VoltLimitGet, VoltageCase,
    ::testing::Values(
        ApiCase{"Channel0Low", [](uint8_t* b) { return TelvVoltLimitGet(0x2C, 0, 0, b); }, TELV_OK,
                {{'R', 0x2C, 0x2E, 0}}, 0x10},
        ApiCase{"Channel0High", [](uint8_t* b) { return TelvVoltLimitGet(0x2C, 0, 1, b); },
                TELV_OK, {{'R', 0x2C, 0x2D, 0}}, 0xE0},
        ApiCase{"Channel1Low", [](uint8_t* b) { return TelvVoltLimitGet(0x2C, 1, 0, b); }, TELV_OK,
                {{'R', 0x2C, 0x2C, 0}}, 0x11},
        ApiCase{"Channel1High", [](uint8_t* b) { return TelvVoltLimitGet(0x2C, 1, 1, b); },
                TELV_OK, {{'R', 0x2C, 0x2B, 0}}, 0xE1},
        ApiCase{"Channel0x105Selector0x101",
                [](uint8_t* b) { return TelvVoltLimitGet(0x12C, 0x105, 0x101, b); }, TELV_OK,
                {{'R', 0x2C, 0x35, 0}}, 0xE5},
        ApiCase{"Address2B", [](uint8_t* b) { return TelvVoltLimitGet(0x2B, 0, 0, b); }, 87, {}},
        ApiCase{"Address30", [](uint8_t* b) { return TelvVoltLimitGet(0x30, 0, 0, b); }, 87, {}},
        ApiCase{"Selector2", [](uint8_t* b) { return TelvVoltLimitGet(0x2C, 0, 2, b); }, 87, {}},
        ApiCase{"Channel6", [](uint8_t* b) { return TelvVoltLimitGet(0x2C, 6, 0, b); }, 87, {}},
        ApiCase{"Channel255", [](uint8_t* b) { return TelvVoltLimitGet(0x2C, 255, 1, b); }, 87,
                {}},
        ApiCase{"NullPointer", [](uint8_t*) { return TelvVoltLimitGet(0x2C, 0, 0, nullptr); }, 87,
                {}},
        ApiCase{"ReadFails", [](uint8_t* b) { return TelvVoltLimitGet(0x2C, 0, 0, b); }, 1117,
                {{'R', 0x2C, 0x2E, 0}}, kUntouched, kFail2E}),
    ApiCaseName);

// A successful set makes exactly one write. The value is cut to its low byte too, so 0x1AB is
// written as 0xAB.
INSTANTIATE_TEST_SUITE_P(
    VoltLimitSet, VoltageCase,
    ::testing::Values(
        ApiCase{"Channel0LowOnlyRegister2E",
                [](uint8_t*) { return TelvVoltLimitSet(0x2C, 0, 0, 0x80); }, TELV_OK,
                {{'W', 0x2C, 0x2E, 0x80}}},
        ApiCase{"Channel1High", [](uint8_t*) { return TelvVoltLimitSet(0x2C, 1, 1, 0xFF); },
                TELV_OK, {{'W', 0x2C, 0x2B, 0xFF}}},
        ApiCase{"ValueZero", [](uint8_t*) { return TelvVoltLimitSet(0x2C, 3, 0, 0x00); }, TELV_OK,
                {{'W', 0x2C, 0x32, 0x00}}},
        ApiCase{"LowBytesOfEveryArgument",
                [](uint8_t*) { return TelvVoltLimitSet(0x12C, 0x105, 0x101, 0x1AB); }, TELV_OK,
                {{'W', 0x2C, 0x35, 0xAB}}},
        ApiCase{"Address2B", [](uint8_t*) { return TelvVoltLimitSet(0x2B, 0, 0, 1); }, 87, {}},
        ApiCase{"Address30", [](uint8_t*) { return TelvVoltLimitSet(0x30, 0, 0, 1); }, 87, {}},
        ApiCase{"Selector2", [](uint8_t*) { return TelvVoltLimitSet(0x2C, 0, 2, 1); }, 87, {}},
        ApiCase{"Channel6", [](uint8_t*) { return TelvVoltLimitSet(0x2C, 6, 1, 1); }, 87, {}},
        ApiCase{"Channel255", [](uint8_t*) { return TelvVoltLimitSet(0x2C, 255, 0, 1); }, 87, {}},
        ApiCase{"WriteFails", [](uint8_t*) { return TelvVoltLimitSet(0x2C, 0, 0, 0x80); }, 1117,
                {{'W', 0x2C, 0x2E, 0x80}}, kUntouched, kFail2E}),
    ApiCaseName);

// Every channel reads its own cache byte and reaches its own two limit registers, one transfer
// each, and a limit write leaves the channel's other limit alone.
TEST_F(VoltageTest, EveryChannelUsesItsOwnRegisters) {
  for (uint8_t ch = 0; ch < 6; ++ch) {
    SCOPED_TRACE(::testing::Message() << "channel " << +ch);
    const ChannelRegs& regs = kChannels[ch];
    uint8_t byte = kUntouched;
    ASSERT_EQ(TelvVoltGet(0x2C, ch, &byte), TELV_OK);
    EXPECT_EQ(byte, 0x90 + ch);
    // Clearing the log here leaves only the four limit transfers below for the final check.
    host->ClearLog();
    ASSERT_EQ(TelvVoltLimitSet(0x2C, ch, 0, 0x40), TELV_OK);
    // Reading the high limit after writing the low one shows that the low write left the high
    // register alone.
    ASSERT_EQ(TelvVoltLimitGet(0x2C, ch, 1, &byte), TELV_OK);
    EXPECT_EQ(byte, 0xE0 + ch) << "the high limit is untouched";
    ASSERT_EQ(TelvVoltLimitSet(0x2C, ch, 1, 0xC0), TELV_OK);
    ASSERT_EQ(TelvVoltLimitGet(0x2C, ch, 0, &byte), TELV_OK);
    EXPECT_EQ(byte, 0x40);
    // One transfer per call, in call order, each to this channel's own registers.
    EXPECT_EQ(Transfers(), (std::vector<Xfer>{{'W', 0x2C, regs.low, 0x40},
                                              {'R', 0x2C, regs.high, 0},
                                              {'W', 0x2C, regs.high, 0xC0},
                                              {'R', 0x2C, regs.low, 0}}));
  }
}

// A low limit above the high limit is written all the same.
TEST_F(VoltageTest, LimitsAreNotComparedWithEachOther) {
  // Channel 2's high limit is set below its low limit, and the library writes both without
  // complaint. Its registers are 0x2F (high) and 0x30 (low).
  EXPECT_EQ(TelvVoltLimitSet(0x2C, 2, 1, 0x10), TELV_OK);
  EXPECT_EQ(TelvVoltLimitSet(0x2C, 2, 0, 0xF0), TELV_OK);
  EXPECT_EQ(host->Reg(0x2C, 0x2F), 0x10);
  EXPECT_EQ(host->Reg(0x2C, 0x30), 0xF0);
}

// TelvInit programs low 0x00 and high 0xFF on every channel.
TEST_F(TelvTest, VoltageLimitsAfterInitialisation) {
  // Uses the bare fixture and chip 0x2E, so the limits read back are the ones TelvInit itself
  // programmed.
  ASSERT_EQ(TelvInit(0x2E), TELV_OK);
  for (uint8_t ch = 0; ch < 6; ++ch) {
    uint8_t low = kUntouched, high = kUntouched;
    EXPECT_EQ(TelvVoltLimitGet(0x2E, ch, 0, &low), TELV_OK);
    EXPECT_EQ(TelvVoltLimitGet(0x2E, ch, 1, &high), TELV_OK);
    EXPECT_EQ(low, 0x00) << "channel " << +ch;
    EXPECT_EQ(high, 0xFF) << "channel " << +ch;
  }
}

// No TelvInit has been called here. Register 0x21 holds 0x33, yet VoltGet gives 1117 because
// nothing was sampled. The limit calls also fail, with no transfer attempted.
TEST_F(TelvTest, NeverInitialisedHasNoReadingsAndLimitsFail) {
  host->SetReg(0x2C, 0x21, 0x33);
  uint8_t byte = kUntouched;
  EXPECT_EQ(TelvVoltGet(0x2C, 0, &byte), 1117u) << "never sampled: no reading";
  EXPECT_EQ(byte, kUntouched);
  byte = kUntouched;
  EXPECT_EQ(TelvVoltLimitGet(0x2C, 0, 1, &byte), 1117u);
  EXPECT_EQ(byte, kUntouched);
  EXPECT_EQ(TelvVoltLimitSet(0x2C, 0, 1, 0x20), 1117u);
  EXPECT_TRUE(Transfers().empty()) << "the device is not open";
}

TEST_F(VoltageTest, ReleasedChipKeepsItsReadingsWhileTransfersFail) {
  // The last release returns nonzero.
  ASSERT_NE(TelvDeInit(0x2C), 0u);
  host->ClearLog();
  // The cache outlives the release: all six readings still come back as they were sampled.
  for (uint8_t ch = 0; ch < 6; ++ch) {
    uint8_t byte = kUntouched;
    EXPECT_EQ(TelvVoltGet(0x2C, ch, &byte), TELV_OK);
    EXPECT_EQ(byte, 0x90 + ch);
  }
  uint8_t limit = kUntouched;
  // The limit calls need the device, so after the release they fail with 1117 and make no
  // transfer.
  EXPECT_EQ(TelvVoltLimitGet(0x2C, 4, 0, &limit), 1117u);
  EXPECT_EQ(limit, kUntouched);
  EXPECT_EQ(TelvVoltLimitSet(0x2C, 4, 0, 1), 1117u);
  EXPECT_TRUE(Transfers().empty());
}

}  // namespace
}  // namespace telv::test
