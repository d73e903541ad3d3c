/*
 * Supplies the real i2c-dev system calls and an atomic pointer to the table in force, which tests
 * may replace with a kernel model. The check before the open and the check after it both use
 * IsI2cDevNode, which follows the sysfs subsystem link of the node's major:minor pair. A node
 * swapped between the two checks is therefore still refused.
 */
#include "platform/linux/i2c_syscalls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/linux/sysfs.h"

namespace telv::platform::linux_host {
namespace {

// True when the character device `device` is an i2c-dev node: the last part of its sysfs
// subsystem link is "i2c-dev".
bool IsI2cDevNode(dev_t device) {
  char entry[48];
  (void)std::snprintf(entry, sizeof entry, "/dev/char/%u:%u/subsystem", major(device),
                      minor(device));
  char target[256];
  // One byte is held back for the terminator. A failed or empty read counts as not an i2c-dev
  // node.
  const ssize_t length = ::readlink((SysfsRoot() + entry).c_str(), target, sizeof target - 1);
  if (length <= 0) return false;
  target[length] = '\0';
  const char* slash = std::strrchr(target, '/');
  return std::strcmp(slash != nullptr ? slash + 1 : target, "i2c-dev") == 0;
}

int RealNodeCheck(const char* path) {
  struct stat info {};
  if (::stat(path, &info) != 0) return 0;  // the open reports why
  return S_ISCHR(info.st_mode) && IsI2cDevNode(info.st_rdev) ? 0 : ENOTTY;
}

int RealOpen(const char* path, int flags) {
  const int fd = ::open(path, flags);
  struct stat info {};
  if (fd >= 0 &&
      (::fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode) || !IsI2cDevNode(info.st_rdev))) {
    ::close(fd);
    // errno is set after the close, because close may overwrite it.
    errno = ENOTTY;
    return -1;
  }
  return fd;
}
int RealFlock(int fd, int operation) { return ::flock(fd, operation); }
int RealIoctl(int fd, unsigned long request, unsigned long arg) {
  return ::ioctl(fd, request, arg);
}
int RealClose(int fd) { return ::close(fd); }

constexpr I2cSysCalls kReal{RealOpen, RealFlock, RealIoctl, RealClose, RealNodeCheck};

// Null given to UseI2cSysCalls is mapped to kReal, so this pointer is never null when
// ActiveI2cSysCalls dereferences it.
std::atomic<const I2cSysCalls*> active{&kReal};

}  // namespace

const I2cSysCalls& RealI2cSysCalls() { return kReal; }

void UseI2cSysCalls(const I2cSysCalls* calls) { active.store(calls != nullptr ? calls : &kReal); }

const I2cSysCalls& ActiveI2cSysCalls() { return *active.load(); }

}  // namespace telv::platform::linux_host
