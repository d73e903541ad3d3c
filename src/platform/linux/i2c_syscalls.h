// The system calls behind the i2c-dev SMBus host, gathered in one table so that tests can put a
// model of the kernel in their place (no adapter hardware is needed to test the host).
#pragma once

namespace telv::platform::linux_host {

// Each entry but the last has the meaning and the result convention of the system call it is
// named after: -1 with errno set on failure. `arg` of ioctl carries either a plain number
// (I2C_SLAVE) or a pointer (I2C_SMBUS), as the kernel's ioctl argument does.
//
// `node_check` runs before `open` and decides whether the path may be opened at all: 0 when it
// may, otherwise the errno that the open fails with. The real one admits only an i2c-dev node
// (a character device whose sysfs entry dev/char/<major>:<minor>/subsystem, under the host's
// sysfs root, is i2c-dev) and a path that does not exist (so that the open reports that): a
// regular file, a folder, /dev/null, /dev/tty or a watchdog fails with ENOTTY and is never
// opened, written or locked. The real open checks its descriptor the same way again, so a node
// swapped between the two looks is closed unused. Null admits every path (tests' kernel models).
struct I2cSysCalls {
  int (*open)(const char* path, int flags);
  int (*flock)(int fd, int operation);
  int (*ioctl)(int fd, unsigned long request, unsigned long arg);
  int (*close)(int fd);
  int (*node_check)(const char* path) = nullptr;
};

const I2cSysCalls& RealI2cSysCalls();

// The table that hosts created from now on by DefaultDevice use; null puts the real calls back.
// A host keeps the table it was created with.
void UseI2cSysCalls(const I2cSysCalls* calls);
const I2cSysCalls& ActiveI2cSysCalls();

}  // namespace telv::platform::linux_host
