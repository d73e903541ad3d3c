// Temperature: the cached reading, and the three limit settings read and written on the chip.
#include "fixture.h"

namespace telv::test {
namespace {

// Turns a negative limit into the 32-bit argument the setters take, in two's complement: -55
// becomes 0xFFFFFFC9, and its low byte 0xC9 is what the Minus55 case expects to see written.
constexpr uint32_t Signed(int value) { return static_cast<uint32_t>(value); }

// Chip 0x2C initialised and sampled once, with limit registers that tell the selectors apart.
// Register 0x3A holds limit 6 in bits 0-2 under other bits 0xA8.
class TemperatureTest : public TelvTest {
 protected:
  void SetUp() override {
    TelvTest::SetUp();
    ASSERT_EQ(TelvInit(0x2C), TELV_OK);
    // These presets come after TelvInit, so they replace what TelvInit wrote to the limit
    // registers. Registers 0x38, 0x39 and 0x3A hold different bytes, so a selector mapped to the
    // wrong register shows up at once.
    host->SetReg(0x2C, 0x27, 0x1E);
    host->SetReg(0x2C, 0x38, 0xE2);
    host->SetReg(0x2C, 0x39, 0x4B);
    host->SetReg(0x2C, 0x3A, 0xAE);
    // One full pause. The sampler's first pass runs here and caches 0x1E from register 0x27, so
    // every case starts with a temperature reading in place.
    Advance(1000);
  }
};

// Each instantiation below runs a case on this fixture. A case carries its call, the expected
// result, the expected transfers, the caller's byte afterwards, and optionally a fault rule.
class TemperatureCase : public TemperatureTest, public ::testing::WithParamInterface<ApiCase> {};

TEST_P(TemperatureCase, ResultTransfersAndCallersByte) { ExpectCase(GetParam()); }

// This rule names no direction, and it serves both ReadFails and WriteFails. The 0x3A rules do
// name a direction, so selector 2's read-then-write can be failed at either step.
const sim::FaultRule kFail38{0x2C, 0x38};
const sim::FaultRule kFail3ARead{0x2C, 0x3A, sim::Dir::kRead};
const sim::FaultRule kFail3AWrite{0x2C, 0x3A, sim::Dir::kWrite};

// Nothing here touches the bus, because the temperature comes from the sampler's cache. Inactive
// slot 0x2D answers 1117 rather than being read. Only addresses 0x2C-0x2F pass, and only the
// address's low byte counts, so 0x12C is 0x2C.
INSTANTIATE_TEST_SUITE_P(
    TempGet, TemperatureCase,
    ::testing::Values(
        ApiCase{"Sampled", [](uint8_t* b) { return TelvTempGet(0x2C, b); }, TELV_OK, {}, 0x1E},
        ApiCase{"AddressLowByte", [](uint8_t* b) { return TelvTempGet(0x12C, b); }, TELV_OK, {},
                0x1E},
        ApiCase{"OtherSlotNeverSampledIsNoReading",
                [](uint8_t* b) { return TelvTempGet(0x2D, b); }, 1117, {}},
        ApiCase{"Address2B", [](uint8_t* b) { return TelvTempGet(0x2B, b); }, 87, {}},
        ApiCase{"Address30", [](uint8_t* b) { return TelvTempGet(0x30, b); }, 87, {}},
        ApiCase{"NullPointer", [](uint8_t*) { return TelvTempGet(0x2C, nullptr); }, 87, {}}),
    ApiCaseName);

// Each selector reads one register: 0 reads 0x38, 1 reads 0x39, 2 reads 0x3A. Selector 2 keeps
// bits 0-2 only, so 0xAE gives 0x06. The selector's low byte is what counts, so 0x100 acts as 0.
// Selector 3 and above is refused with 87 before any transfer.
INSTANTIATE_TEST_SUITE_P(
    TempLimitGet, TemperatureCase,
    ::testing::Values(
        ApiCase{"Selector0", [](uint8_t* b) { return TelvTempLimitGet(0x2C, 0, b); }, TELV_OK,
                {{'R', 0x2C, 0x38, 0}}, 0xE2},
        ApiCase{"Selector1", [](uint8_t* b) { return TelvTempLimitGet(0x2C, 1, b); }, TELV_OK,
                {{'R', 0x2C, 0x39, 0}}, 0x4B},
        ApiCase{"Selector2Bits0To2", [](uint8_t* b) { return TelvTempLimitGet(0x2C, 2, b); },
                TELV_OK, {{'R', 0x2C, 0x3A, 0}}, 0x06},
        ApiCase{"Selector0x100IsSelector0",
                [](uint8_t* b) { return TelvTempLimitGet(0x2C, 0x100, b); }, TELV_OK,
                {{'R', 0x2C, 0x38, 0}}, 0xE2},
        ApiCase{"AddressLowByte", [](uint8_t* b) { return TelvTempLimitGet(0x12C, 1, b); },
                TELV_OK, {{'R', 0x2C, 0x39, 0}}, 0x4B},
        ApiCase{"Address2B", [](uint8_t* b) { return TelvTempLimitGet(0x2B, 0, b); }, 87, {}},
        ApiCase{"Address30", [](uint8_t* b) { return TelvTempLimitGet(0x30, 0, b); }, 87, {}},
        ApiCase{"Selector3", [](uint8_t* b) { return TelvTempLimitGet(0x2C, 3, b); }, 87, {}},
        ApiCase{"Selector255", [](uint8_t* b) { return TelvTempLimitGet(0x2C, 255, b); }, 87,
                {}},
        ApiCase{"NullPointer", [](uint8_t*) { return TelvTempLimitGet(0x2C, 0, nullptr); }, 87,
                {}},
        ApiCase{"ReadFails", [](uint8_t* b) { return TelvTempLimitGet(0x2C, 0, b); }, 1117,
                {{'R', 0x2C, 0x38, 0}}, kUntouched, kFail38},
        ApiCase{"Selector2ReadFails", [](uint8_t* b) { return TelvTempLimitGet(0x2C, 2, b); },
                1117, {{'R', 0x2C, 0x3A, 0}}, kUntouched, kFail3ARead}),
    ApiCaseName);

// Selectors 0 and 1 take -55 to 127 as the whole byte; selector 2 takes 0 to 7 into bits 0-2 of
// register 0x3A over its own bits 3-7, read first.
INSTANTIATE_TEST_SUITE_P(
    TempLimitSet, TemperatureCase,
    ::testing::Values(
        ApiCase{"Minus55", [](uint8_t*) { return TelvTempLimitSet(0x2C, 0, Signed(-55)); },
                TELV_OK, {{'W', 0x2C, 0x38, 0xC9}}},
        ApiCase{"Plus127", [](uint8_t*) { return TelvTempLimitSet(0x2C, 0, 127); }, TELV_OK,
                {{'W', 0x2C, 0x38, 0x7F}}},
        ApiCase{"Zero", [](uint8_t*) { return TelvTempLimitSet(0x2C, 1, 0); }, TELV_OK,
                {{'W', 0x2C, 0x39, 0x00}}},
        ApiCase{"ValueLowByte0x1C9IsMinus55Sel0",
                [](uint8_t*) { return TelvTempLimitSet(0x2C, 0, 0x1C9); }, TELV_OK,
                {{'W', 0x2C, 0x38, 0xC9}}},
        ApiCase{"ValueLowByte0x1C9IsMinus55Sel1",
                [](uint8_t*) { return TelvTempLimitSet(0x2C, 1, 0x1C9); }, TELV_OK,
                {{'W', 0x2C, 0x39, 0xC9}}},
        ApiCase{"Minus1", [](uint8_t*) { return TelvTempLimitSet(0x2C, 1, 0xFF); }, TELV_OK,
                {{'W', 0x2C, 0x39, 0xFF}}},
        ApiCase{"Minus56", [](uint8_t*) { return TelvTempLimitSet(0x2C, 0, Signed(-56)); }, 87,
                {}},
        ApiCase{"Minus128", [](uint8_t*) { return TelvTempLimitSet(0x2C, 1, 0x80); }, 87, {}},
        ApiCase{"Selector2Value5",
                [](uint8_t*) { return TelvTempLimitSet(0x2C, 2, 5); }, TELV_OK,
                {{'R', 0x2C, 0x3A, 0}, {'W', 0x2C, 0x3A, 0xAD}}},
        ApiCase{"Selector2Value0", [](uint8_t*) { return TelvTempLimitSet(0x2C, 2, 0); }, TELV_OK,
                {{'R', 0x2C, 0x3A, 0}, {'W', 0x2C, 0x3A, 0xA8}}},
        ApiCase{"Selector2Value7", [](uint8_t*) { return TelvTempLimitSet(0x2C, 2, 7); }, TELV_OK,
                {{'R', 0x2C, 0x3A, 0}, {'W', 0x2C, 0x3A, 0xAF}}},
        ApiCase{"Selector0x102Value0x105",
                [](uint8_t*) { return TelvTempLimitSet(0x12C, 0x102, 0x105); }, TELV_OK,
                {{'R', 0x2C, 0x3A, 0}, {'W', 0x2C, 0x3A, 0xAD}}},
        ApiCase{"Selector2Value8", [](uint8_t*) { return TelvTempLimitSet(0x2C, 2, 8); }, 87, {}},
        ApiCase{"Selector2Minus1", [](uint8_t*) { return TelvTempLimitSet(0x2C, 2, 0xFF); }, 87,
                {}},
        ApiCase{"Address2B", [](uint8_t*) { return TelvTempLimitSet(0x2B, 0, 0); }, 87, {}},
        ApiCase{"Address30", [](uint8_t*) { return TelvTempLimitSet(0x30, 0, 0); }, 87, {}},
        ApiCase{"Selector3", [](uint8_t*) { return TelvTempLimitSet(0x2C, 3, 0); }, 87, {}},
        ApiCase{"Selector255", [](uint8_t*) { return TelvTempLimitSet(0x2C, 255, 0); }, 87, {}},
        ApiCase{"WriteFails", [](uint8_t*) { return TelvTempLimitSet(0x2C, 0, 10); }, 1117,
                {{'W', 0x2C, 0x38, 0x0A}}, kUntouched, kFail38},
        ApiCase{"Selector2ReadFailsNoWrite",
                [](uint8_t*) { return TelvTempLimitSet(0x2C, 2, 5); }, 1117,
                {{'R', 0x2C, 0x3A, 0}}, kUntouched, kFail3ARead},
        ApiCase{"Selector2WriteFails", [](uint8_t*) { return TelvTempLimitSet(0x2C, 2, 5); }, 1117,
                {{'R', 0x2C, 0x3A, 0}, {'W', 0x2C, 0x3A, 0xAD}}, kUntouched, kFail3AWrite}),
    ApiCaseName);

// TelvInit programs 0xC9, 0x7F, 0xC9: the limits read back as -55, 127 and bits 0-2 of 0xC9.
TEST_F(TelvTest, TemperatureLimitsAfterInitialisation) {
  // Chip 0x2D has no presets, so its limit registers hold exactly what TelvInit wrote.
  ASSERT_EQ(TelvInit(0x2D), TELV_OK);
  uint8_t limits[3] = {};
  for (uint32_t sel = 0; sel < 3; ++sel) EXPECT_EQ(TelvTempLimitGet(0x2D, sel, &limits[sel]), 0u);
  EXPECT_EQ(static_cast<int8_t>(limits[0]), -55);
  EXPECT_EQ(static_cast<int8_t>(limits[1]), 127);
  // The low three bits of 0xC9 are 001, so selector 2 reads back 1.
  EXPECT_EQ(limits[2], 0x01);
}

// A set is seen by the next get, and selector 2 leaves bits 3-7 of the register alone.
TEST_F(TemperatureTest, SetThenGetRoundTrip) {
  // -20 reaches the setter as 0xFFFFFFEC and is written as 0xEC, which reads back as -20 through
  // int8_t.
  ASSERT_EQ(TelvTempLimitSet(0x2C, 1, Signed(-20)), TELV_OK);
  ASSERT_EQ(TelvTempLimitSet(0x2C, 2, 3), TELV_OK);
  uint8_t limit = 0;
  ASSERT_EQ(TelvTempLimitGet(0x2C, 1, &limit), TELV_OK);
  EXPECT_EQ(static_cast<int8_t>(limit), -20);
  ASSERT_EQ(TelvTempLimitGet(0x2C, 2, &limit), TELV_OK);
  EXPECT_EQ(limit, 3);
  // Register 0x3A started as 0xAE. Bits 3-7 are kept (0xA8) and bits 0-2 become 3, giving 0xAB.
  EXPECT_EQ(host->Reg(0x2C, 0x3A), 0xAB);
  EXPECT_EQ(host->Reg(0x2C, 0x38), 0xE2) << "selector 0 untouched";
}

// This uses the bare fixture: no chip is initialised and the device is not open.
TEST_F(TelvTest, NeverInitialisedHasNoReadingAndLimitsFail) {
  host->SetReg(0x2C, 0x27, 0x33);
  host->SetReg(0x2C, 0x38, 0x44);
  uint8_t temp = kUntouched;
  // Register 0x27 holds a value, but no pass has ever filled the cache, so the getter answers 1117
  // and leaves the caller's byte untouched.
  EXPECT_EQ(TelvTempGet(0x2C, &temp), 1117u) << "never sampled: no reading";
  EXPECT_EQ(temp, kUntouched);
  uint8_t limit = kUntouched;
  EXPECT_EQ(TelvTempLimitGet(0x2C, 0, &limit), 1117u);
  EXPECT_EQ(limit, kUntouched);
  EXPECT_EQ(TelvTempLimitSet(0x2C, 0, 5), 1117u);
  // Selector 2 would read register 0x3A before writing it, yet it fails here without even that
  // read.
  EXPECT_EQ(TelvTempLimitSet(0x2C, 2, 5), 1117u);
  EXPECT_TRUE(Transfers().empty()) << "the device is not open";
}

// Releasing the only chip closes the device. From then on the cache still answers, but every call
// that needs the bus fails with 1117.
TEST_F(TemperatureTest, ReleasedChipKeepsItsReadingWhileTransfersFail) {
  ASSERT_NE(TelvDeInit(0x2C), 0u);
  // This change is never seen: no sampler pass reads a released chip, and TelvTempGet does not
  // touch the bus.
  host->SetReg(0x2C, 0x27, 0x55);
  host->ClearLog();
  uint8_t temp = kUntouched;
  EXPECT_EQ(TelvTempGet(0x2C, &temp), TELV_OK);
  EXPECT_EQ(temp, 0x1E) << "the last sampled byte";
  uint8_t limit = kUntouched;
  EXPECT_EQ(TelvTempLimitGet(0x2C, 1, &limit), 1117u);
  EXPECT_EQ(limit, kUntouched);
  EXPECT_EQ(TelvTempLimitSet(0x2C, 1, 5), 1117u);
  EXPECT_TRUE(Transfers().empty());
}

// A failed transfer leaves the chip initialised: the sampler goes on reading it.
TEST_F(TemperatureTest, FailedLimitTransferKeepsChipInitialised) {
  // Only the first write to 0x38 fails. The set reports 1117, but the chip stays active.
  host->FailNth(0x2C, 0x38, sim::Dir::kWrite, 1);
  EXPECT_EQ(TelvTempLimitSet(0x2C, 0, 0), 1117u);
  host->SetReg(0x2C, 0x27, 0x2A);
  // The next sampler pass still reads the chip and caches the new 0x2A, which shows the failed
  // write did not release it.
  Advance(1000);
  uint8_t temp = 0;
  EXPECT_EQ(TelvTempGet(0x2C, &temp), TELV_OK);
  EXPECT_EQ(temp, 0x2A);
}

}  // namespace
}  // namespace telv::test
