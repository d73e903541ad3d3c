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
//
// Nothing goes to a chip address before the chip has said what it is: the first request for an
// address after the open reads the chip's maker (0x3E) and own-address (0x48) registers, and the
// address is let through only when they identify a chip of ours (platform/linux/identity.h).
// Otherwise every request for that address fails until the adapter is opened again. An address
// that a kernel driver holds cannot be selected at all (EBUSY). Either way the reason is recorded
// for HostRefusals. TELV_I2C_FORCE=1 at the open skips the identification.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "platform/linux/i2c_syscalls.h"
#include "platform/posix/device.h"

namespace telv::platform::linux_host {

class I2cDevHost : public Device {
 public:
  // `path` is the adapter node, for example "/dev/i2c-0" (it is copied; longer paths are cut).
  // `adapter` is its adapter number, or -1 when the path does not tell it.
  I2cDevHost(const char* path, const I2cSysCalls& calls, int32_t adapter = -1);

  const char* Path() const { return path_; }

  uint32_t Open(uint32_t access, uint32_t share) override;
  bool Control(uint32_t code, void* in, uint32_t in_len, void* out, uint32_t out_len,
               uint32_t* returned) override;
  bool Close() override;
  // Closes the child's descriptor, so that the parent's flock goes with the parent alone.
  void AbandonAfterFork() override;

 private:
  enum class Identity : uint8_t { kUnknown, kAccepted, kRefused };

  // Selects the address; a selection refused with EBUSY is recorded as the kernel driver's.
  bool Select(uint8_t address);
  // Whether requests for `address` may pass, identifying the chip on the first request.
  bool Admitted(uint8_t address);
  bool ReadByte(uint8_t command, uint8_t* value);

  const I2cSysCalls& calls_;
  char path_[64] = {};
  int32_t adapter_;
  std::mutex mu_;  // held across the address selection and the transfer of one request
  int fd_ = -1;
  bool force_ = false;
  std::array<Identity, 128> identity_{};
};

// The adapter node behind a device name: "\\.\SMB<n>" (n decimal, 0 to 255) is /dev/i2c-<n>.
// Writes the path into `path` (at least 16 bytes) and returns true, or returns false when the
// name is no SMBus host name.
bool AdapterPathOf(const char* name, char* path, uint32_t size);

}  // namespace telv::platform::linux_host
