// A model of the kernel's side of i2c-dev for the host's tests: adapter nodes that exist, flock
// per node, the per-descriptor slave address that I2C_SLAVE sets and I2C_SMBUS uses, chips as
// register files, a log of the ioctls, and injected failures. Like the kernel, it serialises
// each ioctl on its own but not a pair of them: a host that let two requests interleave between
// I2C_SLAVE and I2C_SMBUS would send a transfer to the wrong chip here too.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/i2c_syscalls.h"

namespace telv::test {

// One ioctl as the model saw it.
struct IoctlCall {
  int fd;
  unsigned long request;
  uint16_t slave;        // I2C_SLAVE: the address given; I2C_SMBUS: the descriptor's address
  uint8_t read_write;    // I2C_SMBUS only
  uint8_t command;
  uint32_t size;
  uint8_t byte;          // the data byte sent (write) or returned (read)
  bool failed;
};

class FakeI2cKernel {
 public:
  // The model's system calls; one model is in use at a time (Instance()).
  static const platform::linux_host::I2cSysCalls& Calls();
  static FakeI2cKernel& Instance();

  // Back to the start: "/dev/i2c-0" exists, no descriptor is open, every register is 0, no failure.
  void Reset();

  void AddNode(const std::string& path);
  void SetNodeFunctionality(const std::string& path, unsigned long funcs);  // what I2C_FUNCS says
  void DenyNode(const std::string& path);  // opens of this node fail with EACCES
  void RemoveNode(const std::string& path);
  void FailOpenWith(int error);            // every open fails with this errno; 0 lets opens pass
  void FailIoctl(unsigned long request, int error);  // every ioctl of this kind fails; 0 clears
  void FailClose(bool fail);
  void YieldBetweenCalls(bool on);         // give the processor away inside each ioctl

  void SetReg(uint16_t addr, uint8_t reg, uint8_t value);
  // The chip at `addr` identifies as an LM81: maker 0x01 in 0x3E, its address in 0x48.
  void IdentifyAsLm81(uint16_t addr);
  uint8_t Reg(uint16_t addr, uint8_t reg) const;

  std::vector<IoctlCall> Log() const;
  void ClearLog();
  void SetLogging(bool on);
  int OpenDescriptors() const;
  std::vector<int> OpenFlags() const;     // the flags of every open, in order

 private:
  int Open(const char* path, int flags);
  int Flock(int fd, int operation);
  int Ioctl(int fd, unsigned long request, unsigned long arg);
  int Close(int fd);

  struct Descriptor {
    std::string path;
    uint16_t slave = 0;
    bool slave_set = false;
  };

  mutable std::mutex mu_;
  std::set<std::string> nodes_;
  std::set<std::string> denied_;
  std::map<std::string, unsigned long> funcs_;
  std::map<int, Descriptor> fds_;
  std::map<std::string, int> lock_holder_;
  std::map<uint16_t, std::array<uint8_t, 256>> chips_;
  std::map<unsigned long, int> ioctl_errors_;
  std::vector<IoctlCall> log_;
  std::vector<int> open_flags_;
  int next_fd_ = 100;
  int open_error_ = 0;
  bool fail_close_ = false;
  bool yield_ = false;
  bool logging_ = true;
};

}  // namespace telv::test
