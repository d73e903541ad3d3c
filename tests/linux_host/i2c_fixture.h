// The fixture of the i2c-dev host's tests: nothing registered behind "\\.\SMB0", so that the
// library reaches the Linux default host, whose system calls go to the kernel model.
#pragma once

#include <gtest/gtest.h>

#include "api/test_reset.h"
#include "fake_i2c_kernel.h"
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
    platform::linux_host::UseI2cSysCalls(&FakeI2cKernel::Calls());
  }
  void TearDown() override {
    ResetForTests();
    ASSERT_TRUE(platform::SettleThreads());
    EXPECT_EQ(kernel().OpenDescriptors(), 0) << "an adapter descriptor was left open";
    platform::linux_host::UseI2cSysCalls(nullptr);
    platform::UseRealClock();
  }
  static FakeI2cKernel& kernel() { return FakeI2cKernel::Instance(); }
};

}  // namespace telv::test
