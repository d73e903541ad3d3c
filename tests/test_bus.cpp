// The driver channel: the exact request blocks, buffer lengths and control code, and what a
// failed transfer leaves behind.
#include <array>

#include "bus/smbus.h"
#include "fixture.h"

namespace telv::test {
namespace {

using Block = std::array<uint8_t, 37>;

// Builds a request block as the channel must send it. Byte 1 is the protocol, 2 the chip address,
// 3 the register, 4 the count 1 and 5 the data byte. Byte 0 and bytes 6 to 36 stay zero.
Block Expected(uint8_t protocol, uint8_t addr, uint8_t reg, uint8_t data) {
  Block b{};
  b[1] = protocol;
  b[2] = addr;
  b[3] = reg;
  b[4] = 1;
  b[5] = data;
  return b;
}

class BusTest : public TelvTest {
 protected:
  void SetUp() override {
    TelvTest::SetUp();
    // Each test starts with the device open, so transfers reach the simulated host.
    ASSERT_EQ(DeviceOpen(), ERROR_SUCCESS);
  }
};

TEST_F(BusTest, WriteSendsOneExactBlock) {
  // Protocol 4 is a write. A single control call with code 0x222000 carries the 37-byte block in
  // both directions.
  ASSERT_EQ(ChipRegSet(0x2C, 0x40, 0x80), 1u);
  const auto log = host->Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].block, Expected(4, 0x2C, 0x40, 0x80));
  EXPECT_EQ(log[0].code, 0x222000u);
  EXPECT_EQ(log[0].in_len, 37u);
  EXPECT_EQ(log[0].out_len, 37u);
  EXPECT_EQ(host->Reg(0x2C, 0x40), 0x80);
}

TEST_F(BusTest, ReadSendsOneExactBlockAndReturnsByteFive) {
  host->SetReg(0x2D, 0x27, 0x5A);
  uint8_t value = 0;
  ASSERT_EQ(ChipRegGet(0x2D, 0x27, &value), 1u);
  const auto log = host->Log();
  ASSERT_EQ(log.size(), 1u);
  // A read sends protocol 5 with a zero data byte, and the value comes back in byte 5 of the
  // reply.
  EXPECT_EQ(log[0].block, Expected(5, 0x2D, 0x27, 0x00));
  EXPECT_EQ(log[0].code, 0x222000u);
  EXPECT_EQ(log[0].in_len, 37u);
  EXPECT_EQ(log[0].out_len, 37u);
  EXPECT_EQ(value, 0x5A);
}

TEST_F(BusTest, ReplyStatusIsNotExamined) {
  // Even with 0xFF in the reply's status byte, both calls return 1 and the read yields the
  // register.
  host->SetReplyStatus(0xFF);
  host->SetReg(0x2C, 0x47, 0x33);
  uint8_t value = 0;
  EXPECT_EQ(ChipRegGet(0x2C, 0x47, &value), 1u);
  EXPECT_EQ(value, 0x33);
  EXPECT_EQ(ChipRegSet(0x2C, 0x19, 0x01), 1u);
}

TEST_F(BusTest, FailedReadLeavesDestinationUntouched) {
  // Only the first read of 0x41 fails, and the caller's byte keeps 0xA7.
  host->FailNth(0x2C, 0x41, sim::Dir::kRead, 1);
  uint8_t value = 0xA7;
  EXPECT_EQ(ChipRegGet(0x2C, 0x41, &value), 0u);
  EXPECT_EQ(value, 0xA7);
  EXPECT_EQ(ChipRegSet(0x30, 0x41, 1), 0u) << "no chip answers at 0x30";
  EXPECT_EQ(host->Log().size(), 2u) << "a failed transfer is not retried";
}

TEST_F(BusTest, TransfersFailWhileDeviceIsClosed) {
  // Closing sets the handle to INVALID_HANDLE_VALUE, after which no transfer is sent at all.
  EXPECT_TRUE(DeviceClose(true));
  EXPECT_EQ(DeviceHandle.load(), INVALID_HANDLE_VALUE);
  uint8_t value = 9;
  EXPECT_EQ(ChipRegGet(0x2C, 0x27, &value), 0u);
  EXPECT_EQ(ChipRegSet(0x2C, 0x27, 1), 0u);
  EXPECT_EQ(value, 9);
  EXPECT_TRUE(host->Log().empty());
}

}  // namespace
}  // namespace telv::test
