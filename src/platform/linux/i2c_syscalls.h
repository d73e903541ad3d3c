// The system calls behind the i2c-dev SMBus host, gathered in one table so that tests can put a
// model of the kernel in their place (no adapter hardware is needed to test the host).
#pragma once

namespace telv::platform::linux_host {

// Each entry has the meaning and the result convention of the system call it is named after:
// -1 with errno set on failure. `arg` of ioctl carries either a plain number (I2C_SLAVE) or a
// pointer (I2C_SMBUS), as the kernel's ioctl argument does.
struct I2cSysCalls {
  int (*open)(const char* path, int flags);
  int (*flock)(int fd, int operation);
  int (*ioctl)(int fd, unsigned long request, unsigned long arg);
  int (*close)(int fd);
};

// The real system calls, with one refusal in open: a path that exists but is not a character
// device (a regular file, a folder, a socket: never an i2c-dev node) fails with ENOTTY before
// anything opens it, and so is never opened for writing or locked. Checked again on the opened
// descriptor, so a node swapped for a file between the two looks is closed unused.

const I2cSysCalls& RealI2cSysCalls();

// The table that hosts created from now on by DefaultDevice use; null puts the real calls back.
// A host keeps the table it was created with.
void UseI2cSysCalls(const I2cSysCalls* calls);
const I2cSysCalls& ActiveI2cSysCalls();

}  // namespace telv::platform::linux_host
