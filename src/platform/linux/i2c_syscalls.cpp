#include "platform/linux/i2c_syscalls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace telv::platform::linux_host {
namespace {

int RealOpen(const char* path, int flags) {
  struct stat info {};
  if (::stat(path, &info) == 0 && !S_ISCHR(info.st_mode)) {
    errno = ENOTTY;
    return -1;
  }
  const int fd = ::open(path, flags);
  if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode))) {
    ::close(fd);
    errno = ENOTTY;
    return -1;
  }
  return fd;
}
int RealFlock(int fd, int operation) { return ::flock(fd, operation); }
int RealIoctl(int fd, unsigned long request, unsigned long arg) { return ::ioctl(fd, request, arg); }
int RealClose(int fd) { return ::close(fd); }

constexpr I2cSysCalls kReal{RealOpen, RealFlock, RealIoctl, RealClose};

std::atomic<const I2cSysCalls*> active{&kReal};

}  // namespace

const I2cSysCalls& RealI2cSysCalls() { return kReal; }

void UseI2cSysCalls(const I2cSysCalls* calls) { active.store(calls != nullptr ? calls : &kReal); }

const I2cSysCalls& ActiveI2cSysCalls() { return *active.load(); }

}  // namespace telv::platform::linux_host
