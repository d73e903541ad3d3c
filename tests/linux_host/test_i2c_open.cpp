// Opening the i2c-dev adapter: the flags, the exclusive lock that stands for the open without
// sharing, the translation of a failed open's errno into what TelvInit returns, and closing.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>

#include "bus/smbus.h"
#include "fake_sysfs.h"
#include "i2c_fixture.h"
#include "platform/linux/errno_map.h"
#include "platform/linux/i2c_dev_host.h"
#include "telv.h"

namespace telv::test {
namespace {

using platform::linux_host::I2cDevHost;
using platform::linux_host::I2cSysCalls;
using platform::linux_host::RealI2cSysCalls;
using platform::linux_host::WinErrorFromErrno;

TEST(I2cErrnoMap, EveryErrnoHasItsWindowsCode) {
  struct Case {
    int error;
    uint32_t code;
  };
  const Case cases[] = {
      {ENOENT, 2},  {ENOTDIR, 3},  {EMFILE, 4},       {ENFILE, 4},   {EACCES, 5},
      {EPERM, 5},   {EROFS, 5},    {ENOMEM, 8},       {EWOULDBLOCK, 32},
      {ENXIO, 55},  {ENODEV, 55},  {EBUSY, 170},      {ENOTTY, 1200},
      // Everything else is the one documented fallback, "the device cannot be opened".
      {EIO, 110},   {EINVAL, 110}, {EINTR, 110},      {0, 110},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(WinErrorFromErrno(c.error), c.code);
  }
}

TEST_F(I2cHostTest, TelvInitReturnsTheTranslatedErrorOfAFailedOpen) {
  struct Case {
    int error;
    uint32_t code;
  };
  const Case cases[] = {{ENOENT, 2}, {EACCES, 5}, {EPERM, 5}, {EBUSY, 170}, {EIO, 110}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    kernel().FailOpenWith(c.error);
    EXPECT_EQ(TelvInit(0x2C), c.code);
    EXPECT_EQ(DeviceHandle.load(), INVALID_HANDLE_VALUE);
  }
  EXPECT_EQ(kernel().OpenDescriptors(), 0);
  EXPECT_TRUE(kernel().Log().empty());
}

TEST_F(I2cHostTest, MissingAdapterIsFileNotFoundAndTheNextInitTriesAgain) {
  kernel().RemoveNode("/dev/i2c-0");
  EXPECT_EQ(TelvInit(0x2C), ERROR_FILE_NOT_FOUND);
  kernel().AddNode("/dev/i2c-0");
  EXPECT_EQ(TelvInit(0x2C), 0u);
  EXPECT_EQ(TelvDeInit(0x2C), 1u);
}

TEST_F(I2cHostTest, OpensReadWriteCloseOnExecAndLocksExclusively) {
  ASSERT_EQ(TelvInit(0x2D), 0u);
  ASSERT_EQ(kernel().OpenFlags().size(), 1u);
  EXPECT_EQ(kernel().OpenFlags()[0], O_RDWR | O_CLOEXEC);

  // A second open of the same adapter, in this process or another, finds it locked.
  HANDLE second = CreateFileA("\\\\.\\SMB0", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(second, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(kernel().OpenDescriptors(), 1) << "the refused open's descriptor is closed again";

  // The last release closes the descriptor and so drops the lock.
  EXPECT_NE(TelvDeInit(0x2D), 0u);
  EXPECT_EQ(kernel().OpenDescriptors(), 0);
  HANDLE again = CreateFileA("\\\\.\\SMB0", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(again, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(again));
}

TEST_F(I2cHostTest, OtherAdaptersAreSeparateNodes) {
  kernel().AddNode("/dev/i2c-3");
  HANDLE zero = CreateFileA("\\\\.\\SMB0", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE three = CreateFileA("\\\\.\\SMB3", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(zero, INVALID_HANDLE_VALUE);
  EXPECT_NE(three, INVALID_HANDLE_VALUE);
  HANDLE missing = CreateFileA("\\\\.\\SMB4", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(missing, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(CloseHandle(zero));
  EXPECT_TRUE(CloseHandle(three));
}

TEST_F(I2cHostTest, AFailedCloseIsWhatTheLastReleaseReturns) {
  ASSERT_EQ(TelvInit(0x2C), 0u);
  kernel().FailClose(true);
  EXPECT_EQ(TelvDeInit(0x2C), 0u);
  EXPECT_EQ(DeviceHandle.load(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(kernel().OpenDescriptors(), 0);
}

// The real system calls, but an open that takes any path: a plain file stands in for the node,
// so that flock itself refuses the second holder. A plain file has no i2c-dev ioctls, so
// transfers fail.
int PlainOpen(const char* path, int flags) { return ::open(path, flags); }

TEST(I2cRealSysCalls, SecondHolderIsRefusedAndIoctlsOnAPlainFileFail) {
  char path[] = "/tmp/telv-i2c-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  I2cSysCalls plain = RealI2cSysCalls();
  plain.open = PlainOpen;
  plain.node_check = nullptr;  // a plain file is no i2c-dev node
  I2cDevHost first(path, plain);
  I2cDevHost second(path, plain);
  EXPECT_EQ(first.Open(0, 0), 0u);
  EXPECT_EQ(first.Open(0, 0), ERROR_SHARING_VIOLATION) << "one open per host object";
  EXPECT_EQ(second.Open(0, 0), ERROR_SHARING_VIOLATION);

  SmbRequest request;
  SmbRequestFill(&request, kSmbReadByte, 0x2C, 0x27, 0);
  uint32_t returned = 0;
  EXPECT_FALSE(first.Control(kSmbControlCode, request.bytes, kSmbRequestSize, request.bytes,
                             kSmbRequestSize, &returned));

  EXPECT_TRUE(first.Close());
  EXPECT_EQ(second.Open(0, 0), 0u);
  EXPECT_TRUE(second.Close());
  unlink(path);

  I2cDevHost gone(path, RealI2cSysCalls());
  EXPECT_EQ(gone.Open(0, 0), ERROR_FILE_NOT_FOUND);
}

// A path that exists but is no character device is refused with 1200 before it is opened: the
// file keeps its bytes and its time stamps, and nobody holds its lock afterwards.
TEST(I2cRealSysCalls, APathThatIsNoCharacterDeviceIsRefusedUnopened) {
  char dir[] = "/tmp/telv-notnode-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/passwd";
  const std::string fifo = std::string(dir) + "/fifo";
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "root:x:0:0\n", 11), 11);
    ::close(fd);
  }
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct stat before {};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  for (const std::string& path : {file, std::string(dir), fifo}) {
    SCOPED_TRACE(path);
    I2cDevHost host(path.c_str(), RealI2cSysCalls());
    EXPECT_EQ(host.Open(0, 0), 1200u);
  }
  struct stat after {};
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, 11);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  const int fd = ::open(file.c_str(), O_RDONLY);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "no lock left behind";
  ::close(fd);
  unlink(file.c_str());
  unlink(fifo.c_str());
  rmdir(dir);
}

// The real checks, with every open that gets past them counted.
std::atomic<uint32_t> opens{0};
int CountedOpen(const char* path, int flags) {
  opens.fetch_add(1);
  return RealI2cSysCalls().open(path, flags);
}
I2cSysCalls CountedRealCalls() {
  I2cSysCalls calls = RealI2cSysCalls();
  calls.open = CountedOpen;
  return calls;
}

// A character device that is no i2c-dev node (its sysfs subsystem is not i2c-dev) is refused with
// 1200 and never opened, whether TELV_I2C_ADAPTER names it (as telvmon's --adapter and the
// configuration's adapter do) or a host is made for it directly: opening /dev/watchdog0 would arm
// a watchdog, and /dev/tty is a terminal.
TEST(I2cRealSysCalls, CharacterDevicesThatAreNoAdapterAreRefusedUnopened) {
  const I2cSysCalls counted = CountedRealCalls();
  platform::linux_host::UseI2cSysCalls(&counted);
  platform::RegisterDevice("\\\\.\\SMB0", nullptr);
  for (const char* path : {"/dev/null", "/dev/zero", "/dev/tty", "/dev/watchdog0"}) {
    SCOPED_TRACE(path);
    struct stat info {};
    if (stat(path, &info) != 0) continue;  // not on this machine
    ASSERT_TRUE(S_ISCHR(info.st_mode));
    opens.store(0);
    ResetForTests();
    ASSERT_EQ(setenv("TELV_I2C_ADAPTER", path, 1), 0);
    EXPECT_EQ(TelvInit(0x2C), 1200u);
    I2cDevHost host(path, counted);
    EXPECT_EQ(host.Open(0, 0), 1200u);
    EXPECT_EQ(opens.load(), 0u) << "opened";
  }
  unsetenv("TELV_I2C_ADAPTER");
  ResetForTests();
  platform::linux_host::UseI2cSysCalls(nullptr);
}

// What an i2c-dev node is comes from the host's sysfs root: with a root whose entry for /dev/null
// (1:3) says i2c-dev, the same node passes both looks (before the open and on the descriptor).
TEST(I2cRealSysCalls, TheSysfsSubsystemDecidesWhatIsAnAdapter) {
  struct stat info {};
  ASSERT_EQ(stat("/dev/null", &info), 0);
  const std::string entry =
      "dev/char/" + std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev));
  const I2cSysCalls counted = CountedRealCalls();
  struct Case {
    const char* subsystem;
    uint32_t result;
    uint32_t opened;
  };
  for (const Case& c : {Case{"i2c-dev", 0, 1}, Case{"mem", 1200, 0}, Case{"", 1200, 0}}) {
    SCOPED_TRACE(c.subsystem);
    FakeSysfs sysfs;
    std::filesystem::create_directories(sysfs.Root() / entry);
    if (*c.subsystem != '\0')
      std::filesystem::create_directory_symlink(std::string("../../../class/") + c.subsystem,
                                                sysfs.Root() / entry / "subsystem");
    opens.store(0);
    I2cDevHost host("/dev/null", counted);
    EXPECT_EQ(host.Open(0, 0), c.result);
    EXPECT_EQ(opens.load(), c.opened);
    if (c.result == 0) EXPECT_TRUE(host.Close());
  }
}

}  // namespace
}  // namespace telv::test
