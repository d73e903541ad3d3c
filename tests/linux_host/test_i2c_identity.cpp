// The identification of a chip before the first transfer to its address: which chips pass, that
// a refused chip is sent not one write, that the check is made once per address per open, the
// override, and the reasons kept for a tool to show.
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <stdlib.h>

#include <cerrno>
#include <optional>

#include "fake_sysfs.h"
#include "i2c_fixture.h"
#include "platform/host_diagnostics.h"
#include "telv.h"

namespace telv::test {
namespace {

using platform::HostRefusal;
using platform::HostRefusals;
using platform::RefusalKind;

// Counts every SMBus write in the log, whatever the address. The tests compare it with 0 for a
// refused chip and with 23 for a whole initialisation.
size_t Writes(const std::vector<IoctlCall>& log) {
  size_t writes = 0;
  for (const IoctlCall& call : log)
    if (call.request == I2C_SMBUS && call.read_write == I2C_SMBUS_WRITE) ++writes;
  return writes;
}

// Counts SMBus reads of one register at one address, so the two identity reads (0x3E, 0x48) can be
// counted apart from other traffic. I2C_SLAVE selections never match because only I2C_SMBUS
// requests are counted.
size_t ReadsOf(const std::vector<IoctlCall>& log, uint16_t addr, uint8_t reg) {
  size_t reads = 0;
  for (const IoctlCall& call : log)
    if (call.request == I2C_SMBUS && call.read_write == I2C_SMBUS_READ && call.slave == addr &&
        call.command == reg)
      ++reads;
  return reads;
}

// The refusal that stands for `addr` now, if any.
std::optional<HostRefusal> RefusalFor(uint8_t addr) {
  // Returns the first kept refusal whose address matches. An empty optional means nothing is kept
  // for that address.
  for (const HostRefusal& refusal : HostRefusals())
    if (refusal.address == addr) return refusal;
  return std::nullopt;
}

TEST_F(I2cHostTest, OnlyChipsThatIdentifyAsOursAreWritten) {
  struct Case {
    const char* what;
    uint8_t maker;        // register 0x3E
    uint8_t own_address;  // register 0x48
    bool accepted;
    const char* reason;
  };
  // A refusal names the first identity register that fails: 0x00/0x00 reports 0x3E, not 0x48. 0xAD
  // differs from 0x2D only in bit 7, so the own-address comparison uses all eight bits.
  const Case cases[] = {
      {"LM81", 0x01, 0x2D, true, ""},
      {"ADM9240", 0x23, 0x2D, true, ""},
      {"DS1780", 0xDA, 0x2D, true, ""},
      {"another maker", 0x5A, 0x2D, false,
       "0x2d does not identify as an LM81: register 0x3E reads 0x5a"},
      {"a maker of ours at another address", 0x01, 0x2C, false,
       "0x2d does not identify as an LM81: register 0x48 reads 0x2c, not its address"},
      {"own address with the high bit set", 0x01, 0xAD, false,
       "0x2d does not identify as an LM81: register 0x48 reads 0xad, not its address"},
      {"an empty register file", 0x00, 0x00, false,
       "0x2d does not identify as an LM81: register 0x3E reads 0x00"},
      {"a floating bus", 0xFF, 0xFF, false,
       "0x2d does not identify as an LM81: register 0x3E reads 0xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kernel().SetReg(0x2D, 0x3E, c.maker);
    kernel().SetReg(0x2D, 0x48, c.own_address);
    // Clearing here makes the counts below cover this case's TelvInit alone. Accepted cases are
    // released with TelvDeInit, so each case opens the adapter again and is identified afresh.
    kernel().ClearLog();
    EXPECT_EQ(TelvInit(0x2D), c.accepted ? TELV_OK : TELV_ERROR_IO_DEVICE);
    const std::vector<IoctlCall> log = kernel().Log();
    // Both identity registers are read exactly once even when the maker register already fails.
    EXPECT_EQ(ReadsOf(log, 0x2D, 0x3E), 1u);
    EXPECT_EQ(ReadsOf(log, 0x2D, 0x48), 1u);
    std::optional<HostRefusal> refusal = RefusalFor(0x2D);
    // The part the maker register named, for telvmon's chip names and telv_chip_info.
    EXPECT_EQ(platform::IdentifiedChip(0x2D), c.accepted ? c.what : "");
    if (c.accepted) {
      EXPECT_EQ(Writes(log), 23u) << "the whole initialisation: 19 writes, 4 read-modify-writes";
      EXPECT_FALSE(refusal.has_value());
      EXPECT_EQ(TelvDeInit(0x2D), 1u);
    } else {
      EXPECT_EQ(Writes(log), 0u) << "not one write to a chip that is not ours";
      EXPECT_EQ(log.size(), 3u) << "the selection and the two identity reads, nothing else";
      ASSERT_TRUE(refusal.has_value());
      EXPECT_EQ(refusal->kind, RefusalKind::kNotIdentified);
      EXPECT_EQ(refusal->text, c.reason);
      // The refusal records adapter 0, the node /dev/i2c-0 the fixture serves.
      EXPECT_EQ(refusal->adapter, 0);
    }
  }
}

TEST_F(I2cHostTest, IdentifiesEachAddressOncePerOpen) {
  // These two stay initialised until after the 0x2D refusal below, keeping the adapter open so
  // that refusal belongs to this same open.
  ASSERT_EQ(TelvInit(0x2C), TELV_OK);
  ASSERT_EQ(TelvInit(0x2E), TELV_OK);
  uint8_t value = 0;
  // Five limit reads of 0x2E and a sampler pass must not repeat its identity reads; the counts
  // below stay at one.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(TelvTempLimitGet(0x2E, 0, &value), TELV_OK);
  ASSERT_TRUE(platform::AdvanceClock(3000));  // sampler passes over both chips
  std::vector<IoctlCall> log = kernel().Log();
  for (const uint16_t addr : {0x2C, 0x2E}) {
    EXPECT_EQ(ReadsOf(log, addr, 0x3E), 1u) << addr;
    EXPECT_EQ(ReadsOf(log, addr, 0x48), 1u) << addr;
  }
  EXPECT_EQ(ReadsOf(log, 0x2D, 0x3E), 0u) << "an address nobody asked for is left alone";

  // A chip refused in this open stays refused, even if it would identify now; the next open of
  // the adapter asks again.
  kernel().SetReg(0x2D, 0x3E, 0x77);
  EXPECT_EQ(TelvInit(0x2D), TELV_ERROR_IO_DEVICE);
  kernel().IdentifyAsLm81(0x2D);
  kernel().ClearLog();
  // 0x2D would now pass as an LM81, but the refusal kept in this open answers without one ioctl.
  EXPECT_EQ(TelvInit(0x2D), TELV_ERROR_IO_DEVICE);
  EXPECT_TRUE(kernel().Log().empty()) << "the refusal is kept without asking the chip again";
  EXPECT_EQ(TelvDeInit(0x2C), 1u);
  EXPECT_EQ(TelvDeInit(0x2E), 1u);

  // Both chips are released, so this TelvInit opens the adapter again and reads the maker register
  // anew, now accepting 0x2D.
  kernel().ClearLog();
  EXPECT_EQ(TelvInit(0x2D), TELV_OK);
  log = kernel().Log();
  EXPECT_EQ(ReadsOf(log, 0x2D, 0x3E), 1u);
  EXPECT_FALSE(RefusalFor(0x2D).has_value()) << "an accepted chip loses its refusal";
  EXPECT_EQ(TelvDeInit(0x2D), 1u);
}

TEST_F(I2cHostTest, ForceSkipsTheIdentificationOnlyWhenItIsOne) {
  struct Case {
    const char* value;
    bool forced;
  };
  // Only the exact string "1" forces. "0", "yes" and "" all go through identification, which
  // refuses maker 0x5A at 0x2F.
  const Case cases[] = {{"1", true}, {"0", false}, {"yes", false}, {"", false}};
  kernel().SetReg(0x2F, 0x3E, 0x5A);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("TELV_I2C_FORCE", c.value, 1);
    kernel().ClearLog();
    EXPECT_EQ(TelvInit(0x2F), c.forced ? TELV_OK : TELV_ERROR_IO_DEVICE);
    const std::vector<IoctlCall> log = kernel().Log();
    EXPECT_EQ(ReadsOf(log, 0x2F, 0x3E), c.forced ? 0u : 1u);
    EXPECT_EQ(Writes(log), c.forced ? 23u : 0u);
    if (c.forced) EXPECT_EQ(TelvDeInit(0x2F), 1u);
  }
}

TEST_F(I2cHostTest, AnAddressHeldByAKernelDriverIsNamedAndNeverWritten) {
  FakeSysfs sysfs;
  sysfs.AddAdapter(0, "SMBus stub driver");
  sysfs.BindDriver(0, 0x2D, "adm9240");
  // Every I2C_SLAVE selection fails with EBUSY until the errno is set back to 0 at the end. That
  // EBUSY is what makes the refusal kDriverBound, and the fake sysfs binding supplies the driver
  // name for 0x2D on adapter 0.
  kernel().FailIoctl(I2C_SLAVE, EBUSY);
  EXPECT_EQ(TelvInit(0x2D), TELV_ERROR_IO_DEVICE);
  EXPECT_EQ(Writes(kernel().Log()), 0u);
  std::optional<HostRefusal> refusal = RefusalFor(0x2D);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->kind, RefusalKind::kDriverBound);
  EXPECT_EQ(refusal->driver, "adm9240");
  EXPECT_EQ(refusal->adapter, 0);
  EXPECT_EQ(refusal->text, "0x2d is held by the kernel driver adm9240");

  // Without a sysfs entry the refusal still says what happened.
  kernel().ClearLog();
  // 0x2E has no bound driver in the fake sysfs, so the kind stays kDriverBound with an empty
  // driver name.
  EXPECT_EQ(TelvInit(0x2E), TELV_ERROR_IO_DEVICE);
  refusal = RefusalFor(0x2E);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->kind, RefusalKind::kDriverBound);
  EXPECT_EQ(refusal->driver, "");
  EXPECT_EQ(Writes(kernel().Log()), 0u);
  kernel().FailIoctl(I2C_SLAVE, 0);
}

TEST_F(I2cHostTest, AChipThatDoesNotAnswerIsAskedAgainNextTime) {
  // ENXIO on SMBus transfers fails the first identity read, which gives kNoAnswer rather than
  // kNotIdentified.
  kernel().FailIoctl(I2C_SMBUS, ENXIO);
  EXPECT_EQ(TelvInit(0x2C), TELV_ERROR_IO_DEVICE);
  std::optional<HostRefusal> refusal = RefusalFor(0x2C);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->kind, RefusalKind::kNoAnswer);
  EXPECT_EQ(refusal->text, "0x2c does not answer on the bus");
  kernel().FailIoctl(I2C_SMBUS, 0);
  // With transfers restored, the chip is asked again, accepted, and its kNoAnswer refusal is
  // dropped.
  EXPECT_EQ(TelvInit(0x2C), TELV_OK);
  EXPECT_FALSE(RefusalFor(0x2C).has_value());
  EXPECT_EQ(TelvDeInit(0x2C), 1u);
}

}  // namespace
}  // namespace telv::test
