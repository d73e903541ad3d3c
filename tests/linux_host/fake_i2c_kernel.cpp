/*
 * Serves the library's i2c-dev system calls from an in-memory model: Calls() returns four function
 * pointers that forward to the single Instance(), which tests shape through the setters before the
 * host runs. Open hands out descriptors for existing nodes, Flock gives each node path to one
 * descriptor, Ioctl sets a descriptor's slave address or moves one byte to or from that chip's 256
 * registers, and Close drops the descriptor and its lock. Each call that touches the model's state
 * takes mu_ for that call alone, never across a pair of calls.
 */
#include "fake_i2c_kernel.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sched.h>
#include <sys/file.h>

#include <cerrno>

namespace telv::test {

// The lambdas capture nothing, so they convert to plain function pointers and the table can be a
// constexpr static.
const platform::linux_host::I2cSysCalls& FakeI2cKernel::Calls() {
  static constexpr platform::linux_host::I2cSysCalls kCalls{
      [](const char* path, int flags) { return Instance().Open(path, flags); },
      [](int fd, int operation) { return Instance().Flock(fd, operation); },
      [](int fd, unsigned long request, unsigned long arg) {
        return Instance().Ioctl(fd, request, arg);
      },
      [](int fd) { return Instance().Close(fd); },
  };
  return kCalls;
}

FakeI2cKernel& FakeI2cKernel::Instance() {
  static FakeI2cKernel kernel;
  return kernel;
}

void FakeI2cKernel::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  // Restores the single default node; next_fd_ is left as it is, so descriptor numbers keep rising
  // across tests.
  nodes_ = {"/dev/i2c-0"};
  denied_.clear();
  funcs_.clear();
  fds_.clear();
  lock_holder_.clear();
  chips_.clear();
  ioctl_errors_.clear();
  log_.clear();
  open_flags_.clear();
  open_error_ = 0;
  fail_close_ = false;
  yield_ = false;
  logging_ = true;
}

void FakeI2cKernel::AddNode(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  nodes_.insert(path);
}

void FakeI2cKernel::SetNodeFunctionality(const std::string& path, unsigned long funcs) {
  std::lock_guard<std::mutex> lock(mu_);
  funcs_[path] = funcs;
}

void FakeI2cKernel::DenyNode(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  denied_.insert(path);
}

void FakeI2cKernel::RemoveNode(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  nodes_.erase(path);
}

void FakeI2cKernel::FailOpenWith(int error) {
  std::lock_guard<std::mutex> lock(mu_);
  open_error_ = error;
}

void FakeI2cKernel::FailIoctl(unsigned long request, int error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (error == 0)
    ioctl_errors_.erase(request);
  else
    ioctl_errors_[request] = error;
}

void FakeI2cKernel::FailClose(bool fail) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_close_ = fail;
}

void FakeI2cKernel::YieldBetweenCalls(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  yield_ = on;
}

void FakeI2cKernel::SetReg(uint16_t addr, uint8_t reg, uint8_t value) {
  std::lock_guard<std::mutex> lock(mu_);
  chips_[addr][reg] = value;
}

void FakeI2cKernel::IdentifyAsLm81(uint16_t addr) {
  SetReg(addr, 0x3E, 0x01);
  SetReg(addr, 0x48, static_cast<uint8_t>(addr));
}

uint8_t FakeI2cKernel::Reg(uint16_t addr, uint8_t reg) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = chips_.find(addr);
  return found == chips_.end() ? 0 : found->second[reg];
}

std::vector<IoctlCall> FakeI2cKernel::Log() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

void FakeI2cKernel::ClearLog() {
  std::lock_guard<std::mutex> lock(mu_);
  log_.clear();
}

void FakeI2cKernel::SetLogging(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  logging_ = on;
}

int FakeI2cKernel::OpenDescriptors() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(fds_.size());
}

std::vector<int> FakeI2cKernel::OpenFlags() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_flags_;
}

int FakeI2cKernel::Open(const char* path, int flags) {
  std::lock_guard<std::mutex> lock(mu_);
  // The flags are recorded before any check, so failed opens appear in OpenFlags() too; the checks
  // run in order: injected error, then a missing node (ENOENT), then a denied one (EACCES).
  open_flags_.push_back(flags);
  if (open_error_ != 0) {
    errno = open_error_;
    return -1;
  }
  if (nodes_.count(path) == 0) {
    errno = ENOENT;
    return -1;
  }
  if (denied_.count(path) != 0) {
    errno = EACCES;
    return -1;
  }
  // Numbers start at 100 and are never reused, so a closed descriptor finds no entry.
  const int fd = next_fd_++;
  fds_[fd].path = path;
  return fd;
}

int FakeI2cKernel::Flock(int fd, int operation) {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = fds_.find(fd);
  if (found == fds_.end() || operation != (LOCK_EX | LOCK_NB)) {
    errno = EINVAL;  // the host only ever asks for an exclusive lock without waiting
    return -1;
  }
  // The lock belongs to the node path, not the descriptor: the first descriptor to ask holds it,
  // asking again with the same descriptor succeeds, and another descriptor on the same path, e.g.
  // fd 101 after fd 100 locked /dev/i2c-0, gets EWOULDBLOCK.
  auto [holder, inserted] = lock_holder_.try_emplace(found->second.path, fd);
  if (!inserted && holder->second != fd) {
    errno = EWOULDBLOCK;
    return -1;
  }
  return 0;
}

int FakeI2cKernel::Ioctl(int fd, unsigned long request, unsigned long arg) {
  bool yield = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    yield = yield_;
    auto found = fds_.find(fd);
    // Every call is logged, failed ones with failed set; an unknown descriptor is checked before
    // injected errors, and injected errors before any request handling, so an injected error
    // leaves the descriptor's address and the chip untouched.
    IoctlCall call{fd, request, 0, 0, 0, 0, 0, true};
    int error = 0;
    if (found == fds_.end()) {
      error = EBADF;
    } else if (auto injected = ioctl_errors_.find(request); injected != ioctl_errors_.end()) {
      error = injected->second;
    } else if (request == I2C_SLAVE) {
      call.slave = static_cast<uint16_t>(arg);
      if (arg > 0x7F) {
        error = EINVAL;
      } else {
        found->second.slave = call.slave;
        found->second.slave_set = true;
      }
    } else if (request == I2C_FUNCS) {
      auto funcs = funcs_.find(found->second.path);
      *reinterpret_cast<unsigned long*>(arg) =
          funcs != funcs_.end() ? funcs->second : I2C_FUNC_SMBUS_BYTE_DATA;
    } else if (request == I2C_SMBUS) {
      auto* args = reinterpret_cast<i2c_smbus_ioctl_data*>(arg);
      call.slave = found->second.slave;
      call.read_write = args->read_write;
      call.command = args->command;
      call.size = args->size;
      // Only byte-data transfers on a descriptor whose address was set are modelled; chips_[...]
      // creates a zeroed register array on first use, so an unknown chip reads 0 and keeps what is
      // written.
      if (!found->second.slave_set || args->size != I2C_SMBUS_BYTE_DATA || args->data == nullptr) {
        error = EINVAL;
      } else {
        auto& chip = chips_[found->second.slave];
        if (args->read_write == I2C_SMBUS_WRITE)
          chip[args->command] = args->data->byte;
        else
          args->data->byte = chip[args->command];
        call.byte = args->data->byte;
      }
    } else {
      error = ENOTTY;
    }
    call.failed = error != 0;
    if (logging_) log_.push_back(call);
    if (error != 0) {
      errno = error;
      return -1;
    }
  }
  // The yield comes after the mutex is released and only after a successful call, so another
  // thread can run between one caller's I2C_SLAVE and its I2C_SMBUS.
  if (yield) sched_yield();
  return 0;
}

int FakeI2cKernel::Close(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = fds_.find(fd);
  if (found == fds_.end()) {
    errno = EBADF;
    return -1;
  }
  auto holder = lock_holder_.find(found->second.path);
  // The node's lock is released only when this descriptor holds it, and the descriptor is removed
  // before the injected EIO, so a failed close still counts as closed in OpenDescriptors().
  if (holder != lock_holder_.end() && holder->second == fd) lock_holder_.erase(holder);
  fds_.erase(found);
  if (fail_close_) {
    errno = EIO;
    return -1;
  }
  return 0;
}

}  // namespace telv::test
