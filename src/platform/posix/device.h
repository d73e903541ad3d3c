// The device namespace behind CreateFileA on platforms that are not Windows.
//
// A device is what stands behind a name such as "\\.\SMB0": an SMBus host. CreateFileA resolves
// the name first among registered devices (the simulated host of tests and of the monitor's demo
// mode), then through the platform's default (on Linux "\\.\SMB<n>" is the i2c-dev adapter
// /dev/i2c-<n>). The handle table keeps a reference on the device while a handle is open.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace telv::platform {

class Device {
 public:
  virtual ~Device() = default;

  // Opens the device for one handle. Returns 0 or the Windows system error code that
  // CreateFileA reports through GetLastError.
  virtual uint32_t Open(uint32_t access, uint32_t share) = 0;

  // One synchronous device-control request, as DeviceIoControl makes it. Returns true on success;
  // `returned` receives the count of bytes returned.
  virtual bool Control(uint32_t code, void* in, uint32_t in_len, void* out, uint32_t out_len,
                       uint32_t* returned) = 0;

  // Closes the handle's open. Returns false when the close failed (the handle is gone anyway).
  virtual bool Close() = 0;

  // Called in the child of a fork for every device the parent had open: drop the child's share
  // of the open (its file descriptors) without waiting for anything, since no other thread of the
  // parent exists in the child and a lock the parent held may never be released there. The child
  // never uses the object again.
  virtual void AbandonAfterFork() {}

  // A request made on a handle of this device after that handle was closed. The request fails
  // with ERROR_INVALID_HANDLE; a device may record that it happened.
  virtual void RequestOnClosedHandle(uint32_t code, const void* in, uint32_t in_len) {
    (void)code;
    (void)in;
    (void)in_len;
  }
};

// Puts `device` behind `name` (for example "\\\\.\\SMB0"), replacing what stood there; a null
// device removes the registration. Handles already open keep the device they opened.
void RegisterDevice(const std::string& name, std::shared_ptr<Device> device);

// The platform's own device for a name that nothing is registered under, or null. Each platform
// build provides exactly one definition.
std::shared_ptr<Device> DefaultDevice(const std::string& name);

}  // namespace telv::platform
