// Transfers of the sampler and of several callers at once: every one reaches the chip its caller
// named, although each is two ioctls on one shared descriptor.
#include <linux/i2c-dev.h>

#include <atomic>
#include <thread>
#include <vector>

#include "i2c_fixture.h"
#include "telv.h"

namespace telv::test {
namespace {

constexpr uint8_t kFirstChip = 0x2C;
constexpr int kChips = 4;
constexpr int kRoundsPerCaller = 1500;

// Every byte a chip holds or is sent carries the chip's slot in its low two bits.
uint8_t Tagged(uint32_t n, int slot) { return static_cast<uint8_t>(((n << 2) & 0xFC) | slot); }

TEST_F(I2cHostTest, EveryTransferReachesTheChipItsCallerNamed) {
  for (int slot = 0; slot < kChips; ++slot) ASSERT_EQ(TelvInit(kFirstChip + slot), 0u);
  for (int slot = 0; slot < kChips; ++slot)
    for (int reg = 0; reg < 256; ++reg)
      kernel().SetReg(static_cast<uint16_t>(kFirstChip + slot), static_cast<uint8_t>(reg),
                      Tagged(static_cast<uint32_t>(reg), slot));
  kernel().YieldBetweenCalls(true);  // widen the gap between selecting the address and the transfer
  kernel().ClearLog();

  std::atomic<int> misrouted{0};
  std::atomic<int> failed{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> callers;
  for (int slot = 0; slot < kChips; ++slot) {
    callers.emplace_back([&, slot] {
      const uint32_t addr = kFirstChip + static_cast<uint32_t>(slot);
      for (uint32_t round = 0; round < kRoundsPerCaller; ++round) {
        const uint32_t channel = round % 6;
        const uint32_t sel = round & 1;
        const uint8_t value = Tagged(round, slot);
        uint8_t back = 0;
        if (TelvVoltLimitSet(addr, channel, sel, value) != TELV_OK ||
            TelvVoltLimitGet(addr, channel, sel, &back) != TELV_OK) {
          ++failed;
          continue;
        }
        if (back != value) ++misrouted;
      }
      ++finished;
    });
  }
  // The sampler reads all four chips once per second of virtual time while the callers run.
  int seconds = 0;
  while (finished.load() < kChips || seconds < 3) {
    ASSERT_TRUE(platform::AdvanceClock(1000));
    ++seconds;
  }
  for (std::thread& caller : callers) caller.join();

  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(misrouted.load(), 0) << "a caller read back a byte that another chip was sent";
  // No write landed on another chip, and every sampled byte came from the chip of its slot.
  for (int slot = 0; slot < kChips; ++slot) {
    SCOPED_TRACE(slot);
    const auto addr = static_cast<uint8_t>(kFirstChip + slot);
    for (uint8_t reg = 0x2B; reg <= 0x36; ++reg) EXPECT_EQ(kernel().Reg(addr, reg) & 3, slot);
    for (uint32_t ch = 0; ch < 6; ++ch) {
      uint8_t reading = 0;
      ASSERT_EQ(TelvVoltGet(addr, ch, &reading), TELV_OK);
      EXPECT_EQ(reading & 3, slot);
    }
    uint8_t temp = 0;
    uint8_t count = 0;
    ASSERT_EQ(TelvTempGet(addr, &temp), TELV_OK);
    ASSERT_EQ(TelvFanCountGet(addr, 1, &count), TELV_OK);
    EXPECT_EQ(temp & 3, slot);
    EXPECT_EQ(count & 3, slot);
  }
  // The sampler's reads did run beside the callers.
  size_t sampler_reads = 0;
  for (const IoctlCall& call : kernel().Log())
    if (call.request == I2C_SMBUS && call.command == 0x41) ++sampler_reads;
  EXPECT_GE(sampler_reads, static_cast<size_t>(kChips * 2));
}

}  // namespace
}  // namespace telv::test
