// fork without exec: the child starts with nothing initialised and without the parent's adapter
// file, and the parent goes on as if nothing happened. The adapter is a real file here, so that
// the exclusive flock and its inheritance are the kernel's own; the ioctls answer from a small
// register image (chips 0x2C and 0x2F identify themselves, everything else reads 0; 0x2D does not
// answer, and a kernel driver holds 0x2E).
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api/test_reset.h"
#include "chip/chip_state.h"
#include "platform/linux/i2c_syscalls.h"
#include "platform/posix/clock_control.h"
#include "platform/posix/device.h"
#include "telv.h"

// Allocations made through operator new on this thread: the fork tests count the child's.
thread_local uint64_t allocations_here = 0;

namespace telv::test {
namespace {

std::string& AdapterFile() {
  static std::string path;
  return path;
}
std::atomic<unsigned long> selected{0};
// Transfers to this chip take 100 ms, and say when one is under way.
constexpr unsigned long kSlowChip = 0x2F;
std::atomic<bool> slow_transfer_under_way{false};

int OpenAdapter(const char* /*path*/, int flags) { return ::open(AdapterFile().c_str(), flags); }
int FlockAdapter(int fd, int operation) { return ::flock(fd, operation); }
int CloseAdapter(int fd) { return ::close(fd); }
constexpr unsigned long kSilentChip = 0x2D;
constexpr unsigned long kDriverBoundChip = 0x2E;
int IoctlAdapter(int /*fd*/, unsigned long request, unsigned long arg) {
  if (request == I2C_SLAVE) {
    if (arg == kDriverBoundChip) {
      errno = EBUSY;
      return -1;
    }
    selected.store(arg);
    return 0;
  }
  if (selected.load() == kSilentChip) {
    errno = ENXIO;
    return -1;
  }
  if (selected.load() == kSlowChip) {
    slow_transfer_under_way.store(true);
    ::usleep(100000);
    slow_transfer_under_way.store(false);
  }
  auto* data = reinterpret_cast<i2c_smbus_ioctl_data*>(arg);
  if (data->read_write == I2C_SMBUS_READ) {
    const uint8_t reg = data->command;
    data->data->byte = reg == 0x3E ? 0x01 : reg == 0x48 ? static_cast<uint8_t>(selected.load()) : 0;
  }
  return 0;
}
const platform::linux_host::I2cSysCalls kFileCalls{OpenAdapter, FlockAdapter, IoctlAdapter,
                                                   CloseAdapter};

class ForkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/telv-fork-adapter-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    AdapterFile() = path;
    ResetForTests();
    platform::UseVirtualClock(1000);
    platform::RegisterDevice("\\\\.\\SMB0", nullptr);
    platform::linux_host::UseI2cSysCalls(&kFileCalls);
  }
  void TearDown() override {
    ResetForTests();
    platform::linux_host::UseI2cSysCalls(nullptr);
    platform::UseRealClock();
    ::unlink(AdapterFile().c_str());
  }

  // Runs `child` in a forked child, which must exit 0 within 10 s (a hang ends it by SIGALRM).
  template <typename Child>
  static pid_t Fork(Child child) {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(10);
      _exit(child());
    }
    return pid;
  }
  static std::string Outcome(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return "waitpid failed";
    if (WIFSIGNALED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status));
    return "child exit " + std::to_string(WEXITSTATUS(status));
  }
};

// In the child: a release of the parent's chip finds nothing to release (it does not wait for a
// sampler that does not exist there), and the child's own TelvInit meets the parent's lock like
// any other process. The parent's chip still works afterwards.
TEST_F(ForkTest, ChildStartsWithNothingInitialised) {
  ASSERT_EQ(TelvInit(0x2C), TELV_OK);
  const pid_t pid = Fork([] {
    if (InitCount.load() != 0 || ChipActive[0].load() != 0) return 1;
    if (TelvDeInit(0x2C) != 0) return 2;
    if (TelvInit(0x2C) != 32) return 3;  // the parent holds the adapter
    return 0;
  });
  ASSERT_GT(pid, 0);
  EXPECT_EQ(Outcome(pid), "child exit 0");
  uint8_t limit = 0;
  EXPECT_EQ(TelvFanLimitGet(0x2C, 0, &limit), TELV_OK);
  EXPECT_EQ(InitCount.load(), 1);
  EXPECT_NE(TelvDeInit(0x2C), 0u);
}

// A child that never calls the library does not keep the parent's exclusive lock on the adapter:
// the parent can release and open it again while the child lives. The child drops its share of
// the adapter file in the library's fork handler, which runs before fork returns in the child, so
// the parent waits until the child's own code runs (the child says so through a pipe); before
// that moment the child still shares the lock.
TEST_F(ForkTest, ChildDoesNotHoldTheParentsAdapter) {
  ASSERT_EQ(TelvInit(0x2C), TELV_OK);
  int pipe_fds[2];
  int running_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(pipe(running_fds), 0);
  const pid_t pid = Fork([&pipe_fds, &running_fds] {
    ::close(pipe_fds[1]);
    ::close(running_fds[0]);
    if (::write(running_fds[1], "r", 1) != 1) return 2;
    char byte = 0;
    return ::read(pipe_fds[0], &byte, 1) == 1 ? 0 : 1;
  });
  ASSERT_GT(pid, 0);
  ::close(pipe_fds[0]);
  ::close(running_fds[1]);
  char running = 0;
  ASSERT_EQ(::read(running_fds[0], &running, 1), 1) << "the child did not start";
  ::close(running_fds[0]);
  EXPECT_NE(TelvDeInit(0x2C), 0u);
  EXPECT_EQ(TelvInit(0x2C), TELV_OK) << "the child still holds the adapter's lock";
  ASSERT_EQ(::write(pipe_fds[1], "x", 1), 1);
  ::close(pipe_fds[1]);
  EXPECT_EQ(Outcome(pid), "child exit 0");
  EXPECT_NE(TelvDeInit(0x2C), 0u);
}

// Every lock of the library is free in the child, whatever other threads of the parent were doing
// at the fork: here two threads poll chips that the host refuses (0x2D does not answer, a kernel
// driver holds 0x2E), recording refusals and reading sysfs all the while, and each of 300
// children's own TelvInit must return (32: the parent holds the adapter) within 2 s.
TEST_F(ForkTest, ChildsLocksAreFreeWhateverOtherThreadsHeld) {
#if defined(__SANITIZE_ADDRESS__)
  // gcc 12's AddressSanitizer does not hold its allocator's locks across fork: a child forked
  // while a polling thread was inside an allocation (the refusal's message) waits forever on the
  // allocator's size-class lock at its first allocation of that size, seen with gdb in the
  // library's own fork handler, before the child could even set its alarm. The C library's
  // allocator takes its locks around fork, so the plain and ThreadSanitizer builds run this test.
  GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe with threads allocating";
#endif
  constexpr int kForks = 300;
  ASSERT_EQ(TelvInit(0x2C), TELV_OK);
  std::atomic<bool> stop{false};
  auto poll = [&stop](uint8_t chip) {
    while (!stop.load()) {
      uint8_t limit = 0;
      (void)TelvFanLimitGet(chip, 0, &limit);
    }
  };
  std::thread silent(poll, static_cast<uint8_t>(kSilentChip));
  std::thread bound(poll, static_cast<uint8_t>(kDriverBoundChip));
  int failed = 0;
  std::string first_failure;
  for (int n = 0; n < kForks; ++n) {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(2);
      _exit(TelvInit(0x2C) == 32 ? 0 : 1);
    }
    if (pid < 0) break;
    const std::string outcome = Outcome(pid);
    if (outcome != "child exit 0" && failed++ == 0)
      first_failure = "fork " + std::to_string(n) + ": " + outcome;
  }
  stop.store(true);
  silent.join();
  bound.join();
  EXPECT_EQ(failed, 0) << "of " << kForks << " children; the first: " << first_failure;
  EXPECT_NE(TelvDeInit(0x2C), 0u);
}

// A child forked while a thread of the parent is inside a transfer (a slow chip, polled all the
// while) counts no transfer of its own under way: the parent releases the adapter, and the
// child's own TelvInit opens it and its TelvDeInit, the last release, returns at once instead of
// waiting for a transfer that no thread of the child will ever finish.
TEST_F(ForkTest, ChildOpensTheDeviceAndReleasesItDespiteTheParentsTransferUnderWay) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer ends a child of a multi-threaded fork that starts a thread";
#endif
  ASSERT_EQ(TelvInit(0x2C), TELV_OK);
  std::atomic<bool> stop{false};
  std::thread poller([&stop] {
    while (!stop.load()) {
      uint8_t limit = 0;
      (void)TelvFanLimitGet(static_cast<uint8_t>(kSlowChip), 0, &limit);
    }
  });
  while (!slow_transfer_under_way.load()) std::this_thread::yield();
  int released[2];
  ASSERT_EQ(pipe(released), 0);
  const pid_t pid = Fork([&released] {
    ::close(released[1]);
    char byte = 0;
    if (::read(released[0], &byte, 1) != 1) return 4;
    if (TelvInit(0x2C) != TELV_OK) return 2;
    return TelvDeInit(0x2C) != 0 ? 0 : 3;
  });
  ASSERT_GT(pid, 0);
  ::close(released[0]);
  EXPECT_NE(TelvDeInit(0x2C), 0u);  // the parent lets go of the adapter
  ASSERT_EQ(::write(released[1], "x", 1), 1);
  ::close(released[1]);
  EXPECT_EQ(Outcome(pid), "child exit 0");
  stop.store(true);
  poller.join();
}

// Children forked beside a thread that initialises and releases a chip over and over: the fork
// handlers take the library's locks in the order the code nests them (the lifetime lock before
// the platform's), so no fork waits for ever on a thread that holds one and wants the other. Run
// in a process of its own, which an alarm ends should a fork hang.
TEST_F(ForkTest, ForksBesideACyclingThreadNeverHang) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe with threads allocating";
#elif defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer ends a child of a multi-threaded fork that starts a thread";
#endif
  constexpr int kForks = 200;
  const pid_t driver = fork();
  ASSERT_GE(driver, 0);
  if (driver == 0) {
    alarm(30);
    std::atomic<bool> stop{false};
    std::thread cycler([&stop] {
      while (!stop.load()) {
        if (TelvInit(0x2C) == TELV_OK) (void)TelvDeInit(0x2C);
      }
    });
    int failed = 0;
    for (int n = 0; n < kForks; ++n) {
      const pid_t pid = fork();
      if (pid == 0) {
        alarm(5);
        const uint32_t result = TelvInit(0x2C);  // 32 while the parent holds the adapter
        if (result == TELV_OK) (void)TelvDeInit(0x2C);
        _exit(result == TELV_OK || result == 32 ? 0 : 1);
      }
      if (pid < 0 || Outcome(pid) != "child exit 0") ++failed;
    }
    stop.store(true);
    cycler.join();
    _exit(failed == 0 ? 0 : 1);
  }
  EXPECT_EQ(Outcome(driver), "child exit 0") << "14 is SIGALRM: a fork hung";
}

// The child's clean-up allocates nothing: a thread of the parent may have been inside the
// allocator at the fork. Counted with the operator new of this program, in the forking thread,
// whose count the child inherits.
TEST_F(ForkTest, ChildsCleanUpAllocatesNothing) {
  ASSERT_EQ(TelvInit(0x2C), TELV_OK);
  uint8_t limit = 0;
  ASSERT_EQ(TelvFanLimitGet(0x2C, 0, &limit), TELV_OK);  // this thread's device reference
  const uint64_t before = allocations_here;
  const pid_t pid = fork();
  if (pid == 0) _exit(allocations_here == before ? 0 : 1);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(Outcome(pid), "child exit 0") << "the child's fork handler allocated";
  EXPECT_NE(TelvDeInit(0x2C), 0u);
}

}  // namespace
}  // namespace telv::test

// Counts this thread's allocations, then allocates as the library's default would.
void* operator new(std::size_t size) {
  ++allocations_here;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++allocations_here;
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
