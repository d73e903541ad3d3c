// The translation of the library's request blocks into i2c-dev SMBus transactions, the blocks
// the host refuses, failed ioctls, and the adapter node behind a device name.
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <cstring>

#include "bus/smbus.h"
#include "i2c_fixture.h"
#include "platform/linux/i2c_dev_host.h"
#include "telv.h"

namespace telv::test {
namespace {

using platform::linux_host::AdapterPathOf;
using platform::linux_host::I2cDevHost;

// Opens the device once through DeviceOpen and clears the log, so each test's log starts with
// request traffic and not the open.
class I2cRequestTest : public I2cHostTest {
 protected:
  void SetUp() override {
    I2cHostTest::SetUp();
    ASSERT_EQ(telv::DeviceOpen(), 0u);
    kernel().ClearLog();
  }
};

TEST_F(I2cRequestTest, EachRequestIsOneByteDataTransactionToTheNamedAddress) {
  struct Case {
    uint8_t protocol;
    uint8_t addr;
    uint8_t reg;
    uint8_t value;  // written, or held by the chip for a read
    uint8_t read_write;
  };
  const Case cases[] = {
      {kSmbWriteByte, 0x2C, 0x40, 0x80, I2C_SMBUS_WRITE},
      {kSmbReadByte, 0x2D, 0x27, 0x9A, I2C_SMBUS_READ},
      {kSmbWriteByte, 0x2F, 0x19, 0x00, I2C_SMBUS_WRITE},
      {kSmbReadByte, 0x2E, 0x42, 0xFF, I2C_SMBUS_READ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "protocol " << int{c.protocol} << " addr " << int{c.addr});
    kernel().ClearLog();
    // 0x55 differs from every case value, so a read that left the byte untouched would fail the
    // check.
    uint8_t got = 0x55;
    if (c.read_write == I2C_SMBUS_READ) {
      kernel().SetReg(c.addr, c.reg, c.value);
      ASSERT_EQ(ChipRegGet(c.addr, c.reg, &got), 1u);
      EXPECT_EQ(got, c.value);
    } else {
      ASSERT_EQ(ChipRegSet(c.addr, c.reg, c.value), 1u);
      EXPECT_EQ(kernel().Reg(c.addr, c.reg), c.value);
    }
    // The first request for an address after the open identifies the chip first: its maker
    // (0x3E) and own-address (0x48) registers are read before the transfer.
    const std::vector<IoctlCall> log = kernel().Log();
    // Order: select, the two identity reads, a second select, then the transfer. The selection is
    // repeated before the transfer, at indices 0 and 3.
    ASSERT_EQ(log.size(), 5u);
    for (const size_t select : {0u, 3u}) {
      EXPECT_EQ(log[select].request, static_cast<unsigned long>(I2C_SLAVE));
      EXPECT_EQ(log[select].slave, c.addr) << "the 7-bit address goes unshifted";
    }
    const uint8_t identity_regs[] = {0x3E, 0x48};
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(log[1 + i].request, static_cast<unsigned long>(I2C_SMBUS));
      EXPECT_EQ(log[1 + i].read_write, I2C_SMBUS_READ);
      EXPECT_EQ(log[1 + i].command, identity_regs[i]);
    }
    EXPECT_EQ(log[4].request, static_cast<unsigned long>(I2C_SMBUS));
    EXPECT_EQ(log[4].slave, c.addr);
    EXPECT_EQ(log[4].read_write, c.read_write);
    EXPECT_EQ(log[4].command, c.reg);
    EXPECT_EQ(log[4].size, static_cast<uint32_t>(I2C_SMBUS_BYTE_DATA));
    // For a write this is the value sent; for a read it is the byte the chip held.
    EXPECT_EQ(log[4].byte, c.value);

    // Later requests for the same address are the transfer alone.
    kernel().ClearLog();
    // The address was identified earlier in this open, so even after a write case this read is
    // just a select and the transfer.
    uint8_t again = 0;
    ASSERT_EQ(ChipRegGet(c.addr, c.reg, &again), 1u);
    ASSERT_EQ(kernel().Log().size(), 2u);
    EXPECT_EQ(kernel().Log()[0].request, static_cast<unsigned long>(I2C_SLAVE));
    EXPECT_EQ(kernel().Log()[1].command, c.reg);
  }
}

TEST_F(I2cRequestTest, ReplyKeepsTheRequestAndCarriesTheReadByte) {
  // The fixture's open is closed first, because a second open of the same adapter is refused while
  // the first holds it.
  auto host = std::make_shared<I2cDevHost>("/dev/i2c-0", FakeI2cKernel::Calls());
  telv::DeviceClose(true);
  ASSERT_EQ(host->Open(0, 0), 0u);
  kernel().SetReg(0x2D, 0x27, 0x31);
  SmbRequest in;
  SmbRequestFill(&in, kSmbReadByte, 0x2D, 0x27, 0);
  uint8_t out[kSmbRequestSize];
  // 0xEE fills the reply beforehand, so any byte the host fails to write back shows up in the
  // memcmp.
  std::memset(out, 0xEE, sizeof out);
  uint32_t returned = 0;
  ASSERT_TRUE(host->Control(kSmbControlCode, in.bytes, kSmbRequestSize, out, kSmbRequestSize,
                            &returned));
  EXPECT_EQ(returned, kSmbRequestSize);
  SmbRequest expected = in;
  // The reply is the request block unchanged except for the data byte, which carries the read
  // value.
  expected.bytes[kSmbData] = 0x31;
  EXPECT_EQ(std::memcmp(out, expected.bytes, kSmbRequestSize), 0);
  EXPECT_TRUE(host->Close());
}

TEST_F(I2cRequestTest, RefusesEveryOtherBlockWithoutTouchingTheBus) {
  auto host = std::make_shared<I2cDevHost>("/dev/i2c-0", FakeI2cKernel::Calls());
  telv::DeviceClose(true);
  ASSERT_EQ(host->Open(0, 0), 0u);
  struct Case {
    const char* what;
    uint32_t code;
    uint32_t in_len;
    uint32_t out_len;
    uint8_t protocol;
    uint8_t addr;
    uint8_t length;
    bool null_in;
  };
  // Each case breaks one rule and keeps the rest valid: control code, 36-byte input, 38-byte
  // output, protocols 3 and 6, length 2, address 0x80, and a null input.
  const Case cases[] = {
      {"another control code", 0x222004, 37, 37, kSmbReadByte, 0x2C, 1, false},
      {"short input", kSmbControlCode, 36, 37, kSmbReadByte, 0x2C, 1, false},
      {"long output", kSmbControlCode, 37, 38, kSmbReadByte, 0x2C, 1, false},
      {"quick command protocol", kSmbControlCode, 37, 37, 3, 0x2C, 1, false},
      {"word read protocol", kSmbControlCode, 37, 37, 6, 0x2C, 1, false},
      {"two data bytes", kSmbControlCode, 37, 37, kSmbWriteByte, 0x2C, 2, false},
      {"address beyond 7 bits", kSmbControlCode, 37, 37, kSmbReadByte, 0x80, 1, false},
      {"no input block", kSmbControlCode, 37, 37, kSmbReadByte, 0x2C, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SmbRequest block;
    SmbRequestFill(&block, c.protocol, c.addr, 0x20, 0);
    block.bytes[kSmbLength] = c.length;
    // 99 proves a refused block sets the returned count to 0.
    uint32_t returned = 99;
    EXPECT_FALSE(host->Control(c.code, c.null_in ? nullptr : block.bytes, c.in_len, block.bytes,
                               c.out_len, &returned));
    EXPECT_EQ(returned, 0u);
  }
  // Across all eight refusals, not even the selection or identification ioctls reach the bus.
  EXPECT_TRUE(kernel().Log().empty());
  EXPECT_TRUE(host->Close());
}

TEST_F(I2cRequestTest, AFailedIoctlIsAFailedTransfer) {
  struct Case {
    unsigned long request;
    int error;
    size_t ioctls;  // made before the failure ended the transfer
  };
  // The failures meet the identification of the chip, the first request for its address.
  const Case cases[] = {
      {I2C_SLAVE, EBUSY, 1},   // a kernel driver has claimed the address
      {I2C_SMBUS, ENXIO, 2},   // no acknowledge from the chip
      {I2C_SMBUS, EIO, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ioctl " << c.request << " errno " << c.error);
    kernel().FailIoctl(c.request, c.error);
    kernel().SetReg(0x2C, 0x38, 0x44);
    kernel().ClearLog();
    uint8_t value = 0x5A;
    EXPECT_EQ(ChipRegGet(0x2C, 0x38, &value), 0u);
    EXPECT_EQ(value, 0x5A) << "a failed read leaves the byte alone";
    EXPECT_EQ(kernel().Log().size(), c.ioctls);
    // The failure is still injected, so the write fails the same way.
    EXPECT_EQ(ChipRegSet(0x2C, 0x38, 0x10), 0u);
    // Through an export, the failure is the I/O error code.
    EXPECT_EQ(TelvTempLimitGet(0x2C, 0, &value), TELV_ERROR_IO_DEVICE);
    EXPECT_EQ(value, 0x5A);
    // Errno 0 clears the injected failure before the next case.
    kernel().FailIoctl(c.request, 0);
  }
}

TEST(I2cAdapterPath, DeviceNameNamesTheAdapterNode) {
  struct Case {
    const char* name;
    const char* path;  // null: no SMBus host name
  };
  // Only "\\.\SMB" followed by a decimal 0 to 255 is accepted, with no leading zero and nothing
  // after it. The prefix is case-sensitive: 256, 1000, 01, no digits, a trailing x and lower-case
  // smb all fail.
  const Case cases[] = {
      {"\\\\.\\SMB0", "/dev/i2c-0"},  {"\\\\.\\SMB7", "/dev/i2c-7"},
      {"\\\\.\\SMB12", "/dev/i2c-12"}, {"\\\\.\\SMB255", "/dev/i2c-255"},
      {"\\\\.\\SMB256", nullptr},     {"\\\\.\\SMB1000", nullptr},
      {"\\\\.\\SMB01", nullptr},      {"\\\\.\\SMB", nullptr},
      {"\\\\.\\SMB0x", nullptr},      {"\\\\.\\smb0", nullptr},
      {"SMB0", nullptr},              {"/dev/i2c-0", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer's contents are checked only when the name is accepted.
    char path[32] = "untouched";
    EXPECT_EQ(AdapterPathOf(c.name, path, sizeof path), c.path != nullptr);
    if (c.path != nullptr) EXPECT_STREQ(path, c.path);
  }
}

}  // namespace
}  // namespace telv::test
