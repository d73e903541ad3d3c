// The fixture of the i2c-dev host's tests: nothing registered behind "\\.\SMB0", so that the
// library reaches the Linux default host, whose system calls go to the kernel model. No adapter
// is chosen through the environment, and the four chip addresses hold chips that identify as
// LM81s.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include "api/test_reset.h"
#include "fake_i2c_kernel.h"
#include "platform/host_diagnostics.h"
#include "platform/linux/i2c_syscalls.h"
#include "platform/posix/clock_control.h"
#include "platform/posix/device.h"

namespace telv::test {

class I2cHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTests();
    platform::UseVirtualClock(1000);
    platform::RegisterDevice("\\\\.\\SMB0", nullptr);
    kernel().Reset();
    for (uint16_t addr = 0x2C; addr <= 0x2F; ++addr) kernel().IdentifyAsLm81(addr);
    unsetenv("TELV_I2C_ADAPTER");
    unsetenv("TELV_I2C_FORCE");
    platform::ClearHostRefusals();
    platform::linux_host::UseI2cSysCalls(&FakeI2cKernel::Calls());
  }
  void TearDown() override {
    ResetForTests();
    ASSERT_TRUE(platform::SettleThreads());
    EXPECT_EQ(kernel().OpenDescriptors(), 0) << "an adapter descriptor was left open";
    platform::linux_host::UseI2cSysCalls(nullptr);
    platform::UseRealClock();
    unsetenv("TELV_I2C_ADAPTER");
    unsetenv("TELV_I2C_FORCE");
  }
  static FakeI2cKernel& kernel() { return FakeI2cKernel::Instance(); }
};

}  // namespace telv::test
