// The SMBus host over the kernel's i2c-dev interface: what stands behind "\\.\SMB<n>" on Linux.
//
// Opening takes the adapter node (/dev/i2c-<n>) for reading and writing and holds an exclusive,
// non-blocking flock on it, so that one holder at a time has the adapter, as the open without
// sharing asks; a second holder gets ERROR_SHARING_VIOLATION. A device-control request carries one
// 37-byte block, the byte read (protocol 5) or byte write (protocol 4) to a 7-bit address; each
// becomes one SMBus byte-data transaction: I2C_SLAVE to select the address, then I2C_SMBUS. The
// two ioctls are made under the host's lock, so that a request of the sampler and one of a caller
// can never interleave between selecting the address and transferring. Any other block is
// refused, and any failed ioctl is a failed transfer.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/linux/i2c_syscalls.h"
#include "platform/posix/device.h"

namespace telv::platform::linux_host {

class I2cDevHost : public Device {
 public:
  // `path` is the adapter node, for example "/dev/i2c-0" (it is copied; longer paths are cut).
  I2cDevHost(const char* path, const I2cSysCalls& calls);

  const char* Path() const { return path_; }

  uint32_t Open(uint32_t access, uint32_t share) override;
  bool Control(uint32_t code, void* in, uint32_t in_len, void* out, uint32_t out_len,
               uint32_t* returned) override;
  bool Close() override;
  // Closes the child's descriptor, so that the parent's flock goes with the parent alone.
  void AbandonAfterFork() override;

 private:
  const I2cSysCalls& calls_;
  char path_[32] = {};
  std::mutex mu_;  // held across the address selection and the transfer of one request
  int fd_ = -1;
};

// The adapter node behind a device name: "\\.\SMB<n>" (n decimal, 0 to 255) is /dev/i2c-<n>.
// Writes the path into `path` (at least 16 bytes) and returns true, or returns false when the
// name is no SMBus host name.
bool AdapterPathOf(const char* name, char* path, uint32_t size);

}  // namespace telv::platform::linux_host
