// Fans: the cached counts, the limits, and the two divisor fields that share register 0x47 with
// the VID bits.
#include "fixture.h"

namespace telv::test {
namespace {

// Chip 0x2C initialised and sampled once: counts 0x64 and 0xC8, limits 0x70 and 0x71, and
// register 0x47 = 0x9C (VID bits 0xC, fan 0 divisor 1, fan 1 divisor 2).
class FanTest : public TelvTest {
 protected:
  // TelvInit runs before the limit bytes are stored, since it writes 0xFF into both fan limits.
  // The second of virtual time then lets the sampler copy both counts into the cache.
  void SetUp() override {
    TelvTest::SetUp();
    ASSERT_EQ(TelvInit(0x2C), TELV_OK);
    host->SetReg(0x2C, 0x28, 0x64);
    host->SetReg(0x2C, 0x29, 0xC8);
    host->SetReg(0x2C, 0x3B, 0x70);
    host->SetReg(0x2C, 0x3C, 0x71);
    host->SetReg(0x2C, 0x47, 0x9C);
    Advance(1000);
  }
};

// Each ApiCase names a call, its expected result, the transfers it must make and the byte it must
// leave for the caller. Some cases also carry a fault rule. ExpectCase checks one run of the call
// in the fixture above.
class FanCase : public FanTest, public ::testing::WithParamInterface<ApiCase> {};

TEST_P(FanCase, ResultTransfersAndCallersByte) { ExpectCase(GetParam()); }

// These fault rules fail reads of 0x47 and writes of 0x47. kFail3B serves for both the read and
// the write of 0x3B.
const sim::FaultRule kFail47Read{0x2C, 0x47, sim::Dir::kRead};
const sim::FaultRule kFail47Write{0x2C, 0x47, sim::Dir::kWrite};
const sim::FaultRule kFail3B{0x2C, 0x3B};

// Counts come from the sampler's cache, so no case makes a transfer. Only the low byte of the
// address and of the fan counts: 0x12C is 0x2C and 0x100 is fan 0. Addresses 0x2B and 0x30 return
// 87. 0x2E is accepted but was never sampled, so it returns 1117.
INSTANTIATE_TEST_SUITE_P(
    FanCountGet, FanCase,
    ::testing::Values(
        ApiCase{"Fan0", [](uint8_t* b) { return TelvFanCountGet(0x2C, 0, b); }, TELV_OK, {}, 0x64},
        ApiCase{"Fan1", [](uint8_t* b) { return TelvFanCountGet(0x2C, 1, b); }, TELV_OK, {}, 0xC8},
        ApiCase{"Fan0x100IsFan0", [](uint8_t* b) { return TelvFanCountGet(0x12C, 0x100, b); },
                TELV_OK, {}, 0x64},
        ApiCase{"OtherSlotNeverSampledIsNoReading",
                [](uint8_t* b) { return TelvFanCountGet(0x2E, 1, b); }, 1117, {}},
        ApiCase{"Address2B", [](uint8_t* b) { return TelvFanCountGet(0x2B, 0, b); }, 87, {}},
        ApiCase{"Address30", [](uint8_t* b) { return TelvFanCountGet(0x30, 0, b); }, 87, {}},
        ApiCase{"Fan2", [](uint8_t* b) { return TelvFanCountGet(0x2C, 2, b); }, 87, {}},
        ApiCase{"NullPointer", [](uint8_t*) { return TelvFanCountGet(0x2C, 0, nullptr); }, 87,
                {}}),
    ApiCaseName);

// The fan selector is tested after the read: a bad one leaves the raw register byte behind.
INSTANTIATE_TEST_SUITE_P(
    FanDivisorGet, FanCase,
    ::testing::Values(
        ApiCase{"Fan0", [](uint8_t* b) { return TelvFanDivisorGet(0x2C, 0, b); }, TELV_OK,
                {{'R', 0x2C, 0x47, 0}}, 1},
        ApiCase{"Fan1", [](uint8_t* b) { return TelvFanDivisorGet(0x2C, 1, b); }, TELV_OK,
                {{'R', 0x2C, 0x47, 0}}, 2},
        ApiCase{"Fan0x101IsFan1", [](uint8_t* b) { return TelvFanDivisorGet(0x12C, 0x101, b); },
                TELV_OK, {{'R', 0x2C, 0x47, 0}}, 2},
        ApiCase{"Fan2LeavesRawByte", [](uint8_t* b) { return TelvFanDivisorGet(0x2C, 2, b); }, 87,
                {{'R', 0x2C, 0x47, 0}}, 0x9C},
        ApiCase{"Fan2ReadFails", [](uint8_t* b) { return TelvFanDivisorGet(0x2C, 2, b); }, 1117,
                {{'R', 0x2C, 0x47, 0}}, kUntouched, kFail47Read},
        ApiCase{"ReadFails", [](uint8_t* b) { return TelvFanDivisorGet(0x2C, 0, b); }, 1117,
                {{'R', 0x2C, 0x47, 0}}, kUntouched, kFail47Read},
        ApiCase{"Address2B", [](uint8_t* b) { return TelvFanDivisorGet(0x2B, 0, b); }, 87, {}},
        ApiCase{"Address30", [](uint8_t* b) { return TelvFanDivisorGet(0x30, 2, b); }, 87, {}},
        ApiCase{"NullPointer", [](uint8_t*) { return TelvFanDivisorGet(0x2C, 0, nullptr); }, 87,
                {}},
        ApiCase{"NullPointerFan2", [](uint8_t*) { return TelvFanDivisorGet(0x2C, 2, nullptr); },
                87, {}}),
    ApiCaseName);

// Each fan's divisor write keeps every bit of register 0x47 outside its own field, whatever the
// register holds: a keep-mask one bit too wide or too narrow shows in one of these bytes.
TEST_F(FanTest, DivisorWriteKeepsEveryOtherBitOfRegister47) {
  // before is the register as stored, and written is the byte the call must write back.
  struct Case {
    uint8_t before;
    uint8_t fan;
    uint8_t divisor;
    uint8_t written;
  };
  // 0x6F with fan 0 at 1 clears bits 4-5 to give 0x4F, then sets 01 there, giving 0x5F. 0xFF with
  // fan 1 at 0 keeps only the low six bits, giving 0x3F.
  constexpr Case kCases[] = {
      {0x5C, 1, 2, 0x9C},  // bit 6 set: fan 1's field is bits 6-7, not bit 7 alone
      {0xFF, 1, 0, 0x3F}, {0x00, 1, 3, 0xC0},
      {0xFF, 0, 0, 0xCF}, {0x00, 0, 3, 0x30}, {0x6F, 0, 1, 0x5F},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "0x47=" << +c.before << " fan " << +c.fan);
    host->SetReg(0x2C, 0x47, c.before);
    // Clearing the log leaves only this call's transfers.
    host->ClearLog();
    EXPECT_EQ(TelvFanDivisorSet(0x2C, c.fan, c.divisor), TELV_OK);
    // The call must make exactly one read of 0x47 and one write of it, and nothing else.
    EXPECT_EQ(Transfers(), (std::vector<Xfer>{{'R', 0x2C, 0x47, 0}, {'W', 0x2C, 0x47, c.written}}));
  }
}

// A divisor write reads register 0x47 and writes it back with only the fan's field changed.
INSTANTIATE_TEST_SUITE_P(
    FanDivisorSet, FanCase,
    ::testing::Values(
        ApiCase{"Fan0Divisor2", [](uint8_t*) { return TelvFanDivisorSet(0x2C, 0, 2); }, TELV_OK,
                {{'R', 0x2C, 0x47, 0}, {'W', 0x2C, 0x47, 0xAC}}},
        ApiCase{"Fan1Divisor3", [](uint8_t*) { return TelvFanDivisorSet(0x2C, 1, 3); }, TELV_OK,
                {{'R', 0x2C, 0x47, 0}, {'W', 0x2C, 0x47, 0xDC}}},
        ApiCase{"Fan1Divisor0", [](uint8_t*) { return TelvFanDivisorSet(0x2C, 1, 0); }, TELV_OK,
                {{'R', 0x2C, 0x47, 0}, {'W', 0x2C, 0x47, 0x1C}}},
        ApiCase{"Fan0x100Divisor0x103",
                [](uint8_t*) { return TelvFanDivisorSet(0x12C, 0x100, 0x103); }, TELV_OK,
                {{'R', 0x2C, 0x47, 0}, {'W', 0x2C, 0x47, 0xBC}}},
        ApiCase{"Divisor4", [](uint8_t*) { return TelvFanDivisorSet(0x2C, 0, 4); }, 87, {}},
        ApiCase{"Divisor4Fan2", [](uint8_t*) { return TelvFanDivisorSet(0x2C, 2, 4); }, 87, {}},
        ApiCase{"Fan2", [](uint8_t*) { return TelvFanDivisorSet(0x2C, 2, 1); }, 87, {}},
        ApiCase{"Address2B", [](uint8_t*) { return TelvFanDivisorSet(0x2B, 0, 1); }, 87, {}},
        ApiCase{"Address30", [](uint8_t*) { return TelvFanDivisorSet(0x30, 0, 1); }, 87, {}},
        ApiCase{"ReadFailsNoWrite", [](uint8_t*) { return TelvFanDivisorSet(0x2C, 0, 2); }, 1117,
                {{'R', 0x2C, 0x47, 0}}, kUntouched, kFail47Read},
        ApiCase{"WriteFails", [](uint8_t*) { return TelvFanDivisorSet(0x2C, 0, 2); }, 1117,
                {{'R', 0x2C, 0x47, 0}, {'W', 0x2C, 0x47, 0xAC}}, kUntouched, kFail47Write}),
    ApiCaseName);

// Limits are read from the chip on every call, not from the cache: fan 0 at 0x3B and fan 1 at
// 0x3C. Range and null checks come first and make no transfer. A failed read leaves the caller's
// byte as it was.
INSTANTIATE_TEST_SUITE_P(
    FanLimitGet, FanCase,
    ::testing::Values(
        ApiCase{"Fan0", [](uint8_t* b) { return TelvFanLimitGet(0x2C, 0, b); }, TELV_OK,
                {{'R', 0x2C, 0x3B, 0}}, 0x70},
        ApiCase{"Fan1", [](uint8_t* b) { return TelvFanLimitGet(0x2C, 1, b); }, TELV_OK,
                {{'R', 0x2C, 0x3C, 0}}, 0x71},
        ApiCase{"Fan0x101IsFan1", [](uint8_t* b) { return TelvFanLimitGet(0x12C, 0x101, b); },
                TELV_OK, {{'R', 0x2C, 0x3C, 0}}, 0x71},
        ApiCase{"Fan2", [](uint8_t* b) { return TelvFanLimitGet(0x2C, 2, b); }, 87, {}},
        ApiCase{"Address2B", [](uint8_t* b) { return TelvFanLimitGet(0x2B, 0, b); }, 87, {}},
        ApiCase{"Address30", [](uint8_t* b) { return TelvFanLimitGet(0x30, 0, b); }, 87, {}},
        ApiCase{"NullPointer", [](uint8_t*) { return TelvFanLimitGet(0x2C, 0, nullptr); }, 87,
                {}},
        ApiCase{"ReadFails", [](uint8_t* b) { return TelvFanLimitGet(0x2C, 0, b); }, 1117,
                {{'R', 0x2C, 0x3B, 0}}, kUntouched, kFail3B}),
    ApiCaseName);

// A limit write is a single write of the value's low byte, with no read first: 0x1AB gives 0xAB. A
// failed write still returns 1117 after the attempt.
INSTANTIATE_TEST_SUITE_P(
    FanLimitSet, FanCase,
    ::testing::Values(
        ApiCase{"Fan0Zero", [](uint8_t*) { return TelvFanLimitSet(0x2C, 0, 0x00); }, TELV_OK,
                {{'W', 0x2C, 0x3B, 0x00}}},
        ApiCase{"Fan1FF", [](uint8_t*) { return TelvFanLimitSet(0x2C, 1, 0xFF); }, TELV_OK,
                {{'W', 0x2C, 0x3C, 0xFF}}},
        ApiCase{"LowBytesOfEveryArgument",
                [](uint8_t*) { return TelvFanLimitSet(0x12C, 0x101, 0x1AB); }, TELV_OK,
                {{'W', 0x2C, 0x3C, 0xAB}}},
        ApiCase{"Fan2", [](uint8_t*) { return TelvFanLimitSet(0x2C, 2, 1); }, 87, {}},
        ApiCase{"Address2B", [](uint8_t*) { return TelvFanLimitSet(0x2B, 0, 1); }, 87, {}},
        ApiCase{"Address30", [](uint8_t*) { return TelvFanLimitSet(0x30, 0, 1); }, 87, {}},
        ApiCase{"WriteFails", [](uint8_t*) { return TelvFanLimitSet(0x2C, 0, 0x20); }, 1117,
                {{'W', 0x2C, 0x3B, 0x20}}, kUntouched, kFail3B}),
    ApiCaseName);

// Register 0x47 = 0x5A (VID bits 0xA, both divisors 1).
TEST_F(FanTest, DivisorWritesKeepTheOtherFieldAndTheVidBits) {
  // 0x49 = 0 clears VID bit 4, so the VID read back is just the low nibble 0xA.
  host->SetReg(0x2C, 0x47, 0x5A);
  host->SetReg(0x2C, 0x49, 0x00);
  ASSERT_EQ(TelvFanDivisorSet(0x2C, 0, 2), TELV_OK);
  // Fan 0's field is bits 4-5: 0x5A loses 0x10 and gains 0x20, giving 0x6A.
  EXPECT_EQ(host->Reg(0x2C, 0x47), 0x6A);
  uint8_t fan0 = kUntouched, fan1 = kUntouched, vid = kUntouched;
  // Each getter picks its own bits, so the other fan's divisor and the VID read back unchanged.
  EXPECT_EQ(TelvFanDivisorGet(0x2C, 0, &fan0), TELV_OK);
  EXPECT_EQ(TelvFanDivisorGet(0x2C, 1, &fan1), TELV_OK);
  EXPECT_EQ(TelvVidGet(0x2C, &vid), TELV_OK);
  EXPECT_EQ(fan0, 2);
  EXPECT_EQ(fan1, 1);
  EXPECT_EQ(vid, 0x0A);

  // 0x47 is reset so the fan 1 write starts from 0x5A again. Bits 6-7 become 11, giving 0xDA.
  host->SetReg(0x2C, 0x47, 0x5A);
  ASSERT_EQ(TelvFanDivisorSet(0x2C, 1, 3), TELV_OK);
  EXPECT_EQ(host->Reg(0x2C, 0x47), 0xDA);
}

TEST_F(FanTest, DivisorFieldsOfAllOnesAndAllZeros) {
  struct Row {
    uint8_t reg47;
    uint8_t fan0;
    uint8_t fan1;
  };
  // 0xC0 and 0x30 each fill one field only, so a getter that read the other fan's bits would show
  // in the result.
  for (const Row& row : {Row{0xFF, 3, 3}, Row{0x0F, 0, 0}, Row{0xC0, 0, 3}, Row{0x30, 3, 0}}) {
    host->SetReg(0x2C, 0x47, row.reg47);
    uint8_t fan0 = kUntouched, fan1 = kUntouched;
    EXPECT_EQ(TelvFanDivisorGet(0x2C, 0, &fan0), TELV_OK);
    EXPECT_EQ(TelvFanDivisorGet(0x2C, 1, &fan1), TELV_OK);
    EXPECT_EQ(fan0, row.fan0) << std::hex << "register 0x47 = " << +row.reg47;
    EXPECT_EQ(fan1, row.fan1) << std::hex << "register 0x47 = " << +row.reg47;
  }
}

// TelvInit programs both fan limits to 0xFF and leaves register 0x47 alone.
TEST_F(TelvTest, FanRegistersAfterInitialisation) {
  // This byte is stored before initialisation, and TelvInit must leave it as it is.
  host->SetReg(0x2D, 0x47, 0x9C);
  ASSERT_EQ(TelvInit(0x2D), TELV_OK);
  EXPECT_EQ(host->Reg(0x2D, 0x47), 0x9C);
  uint8_t limit0 = kUntouched, limit1 = kUntouched;
  EXPECT_EQ(TelvFanLimitGet(0x2D, 0, &limit0), TELV_OK);
  EXPECT_EQ(TelvFanLimitGet(0x2D, 1, &limit1), TELV_OK);
  EXPECT_EQ(limit0, 0xFF);
  EXPECT_EQ(limit1, 0xFF);
}

// The plain TelvTest fixture neither initialises nor samples. The count therefore has no reading,
// and every other call fails on its transfer with 1117, including fan 2, whose selector is never
// reached.
TEST_F(TelvTest, NeverInitialisedHasNoCountAndTransfersFail) {
  host->SetReg(0x2C, 0x28, 0x33);
  uint8_t byte = kUntouched;
  EXPECT_EQ(TelvFanCountGet(0x2C, 0, &byte), 1117u) << "never sampled: no reading";
  EXPECT_EQ(byte, kUntouched);
  byte = kUntouched;
  EXPECT_EQ(TelvFanDivisorGet(0x2C, 0, &byte), 1117u);
  EXPECT_EQ(TelvFanDivisorGet(0x2C, 2, &byte), 1117u) << "the read comes before the selector";
  EXPECT_EQ(TelvFanLimitGet(0x2C, 0, &byte), 1117u);
  EXPECT_EQ(byte, kUntouched);
  EXPECT_EQ(TelvFanDivisorSet(0x2C, 0, 1), 1117u);
  EXPECT_EQ(TelvFanLimitSet(0x2C, 0, 1), 1117u);
  EXPECT_TRUE(Transfers().empty()) << "the device is not open";
}

// After release, the cached counts stay readable, while register transfers fail without reaching
// the host.
TEST_F(FanTest, ReleasedChipKeepsItsCountsWhileTransfersFail) {
  ASSERT_NE(TelvDeInit(0x2C), 0u);
  host->ClearLog();
  uint8_t fan0 = kUntouched, fan1 = kUntouched;
  EXPECT_EQ(TelvFanCountGet(0x2C, 0, &fan0), TELV_OK);
  EXPECT_EQ(TelvFanCountGet(0x2C, 1, &fan1), TELV_OK);
  EXPECT_EQ(fan0, 0x64);
  EXPECT_EQ(fan1, 0xC8);
  uint8_t limit = kUntouched;
  EXPECT_EQ(TelvFanLimitGet(0x2C, 1, &limit), 1117u);
  EXPECT_EQ(limit, kUntouched);
  EXPECT_EQ(TelvFanDivisorSet(0x2C, 1, 1), 1117u);
  EXPECT_TRUE(Transfers().empty());
}

// No fan export releases the chip when a transfer fails: the sampler goes on reading it.
TEST_F(FanTest, FailedTransfersKeepChipInitialised) {
  // FailNth fails only the first write of each register, so each export meets exactly one failure.
  host->FailNth(0x2C, 0x47, sim::Dir::kWrite, 1);
  host->FailNth(0x2C, 0x3B, sim::Dir::kWrite, 1);
  EXPECT_EQ(TelvFanDivisorSet(0x2C, 0, 1), 1117u);
  EXPECT_EQ(TelvFanLimitSet(0x2C, 0, 1), 1117u);
  // The new count appearing after one more second shows the sampler still reads the chip after
  // both failures.
  host->SetReg(0x2C, 0x28, 0x12);
  Advance(1000);
  uint8_t count = 0;
  EXPECT_EQ(TelvFanCountGet(0x2C, 0, &count), TELV_OK);
  EXPECT_EQ(count, 0x12);
}

}  // namespace
}  // namespace telv::test
