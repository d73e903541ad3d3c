#include "platform/linux/i2c_syscalls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

namespace telv::platform::linux_host {
namespace {

int RealOpen(const char* path, int flags) { return ::open(path, flags); }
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
