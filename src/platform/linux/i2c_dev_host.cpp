#include "platform/linux/i2c_dev_host.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/linux/errno_map.h"

namespace telv::platform::linux_host {
namespace {

constexpr uint32_t kControlCode = 0x222000;
constexpr uint32_t kBlockSize = 37;

// The request block's fields and the two protocols it may carry.
constexpr uint32_t kStatus = 0, kProtocol = 1, kAddress = 2, kCommand = 3, kLength = 4, kData = 5;
constexpr uint8_t kWriteByte = 4;
constexpr uint8_t kReadByte = 5;
constexpr uint8_t kHighestAddress = 0x7F;

// Protocol code to the i2c-dev read/write flag.
struct ProtocolMap {
  uint8_t protocol;
  uint8_t read_write;
};
constexpr ProtocolMap kProtocols[] = {
    {kWriteByte, I2C_SMBUS_WRITE},
    {kReadByte, I2C_SMBUS_READ},
};

const ProtocolMap* ProtocolOf(uint8_t protocol) {
  for (const ProtocolMap& entry : kProtocols)
    if (entry.protocol == protocol) return &entry;
  return nullptr;
}

}  // namespace

I2cDevHost::I2cDevHost(const char* path, const I2cSysCalls& calls) : calls_(calls) {
  (void)std::snprintf(path_, sizeof path_, "%s", path);
}

uint32_t I2cDevHost::Open(uint32_t /*access*/, uint32_t /*share*/) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0) return kErrorSharingViolation;
  const int fd = calls_.open(path_, O_RDWR | O_CLOEXEC);
  if (fd < 0) return WinErrorFromErrno(errno);
  if (calls_.flock(fd, LOCK_EX | LOCK_NB) < 0) {
    const int error = errno;
    calls_.close(fd);
    return WinErrorFromErrno(error);
  }
  fd_ = fd;
  return 0;
}

bool I2cDevHost::Control(uint32_t code, void* in, uint32_t in_len, void* out, uint32_t out_len,
                         uint32_t* returned) {
  *returned = 0;
  if (code != kControlCode || in == nullptr || out == nullptr || in_len != kBlockSize ||
      out_len != kBlockSize)
    return false;
  const auto* request = static_cast<const uint8_t*>(in);
  const ProtocolMap* protocol = ProtocolOf(request[kProtocol]);
  if (protocol == nullptr || request[kLength] != 1 || request[kAddress] > kHighestAddress)
    return false;

  i2c_smbus_data data{};
  data.byte = request[kData];
  i2c_smbus_ioctl_data args{};
  args.read_write = protocol->read_write;
  args.command = request[kCommand];
  args.size = I2C_SMBUS_BYTE_DATA;
  args.data = &data;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0) return false;
    if (calls_.ioctl(fd_, I2C_SLAVE, request[kAddress]) < 0) return false;
    if (calls_.ioctl(fd_, I2C_SMBUS, reinterpret_cast<unsigned long>(&args)) < 0) return false;
  }

  auto* reply = static_cast<uint8_t*>(out);
  if (reply != request) std::memcpy(reply, request, kBlockSize);
  reply[kStatus] = 0;
  if (protocol->read_write == I2C_SMBUS_READ) reply[kData] = data.byte;
  *returned = kBlockSize;
  return true;
}

void I2cDevHost::AbandonAfterFork() {
  // No lock: a thread of the parent may have held it at the fork, and the child has one thread.
  if (fd_ >= 0) calls_.close(fd_);
  fd_ = -1;
}

bool I2cDevHost::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return false;
  const int result = calls_.close(fd_);
  fd_ = -1;
  return result == 0;
}

bool AdapterPathOf(const char* name, char* path, uint32_t size) {
  static constexpr char kPrefix[] = "\\\\.\\SMB";
  constexpr size_t kPrefixLength = sizeof kPrefix - 1;
  if (name == nullptr || std::strncmp(name, kPrefix, kPrefixLength) != 0) return false;
  const char* digits = name + kPrefixLength;
  unsigned number = 0;
  size_t count = 0;
  for (; digits[count] != '\0'; ++count) {
    if (digits[count] < '0' || digits[count] > '9' || count == 3) return false;
    number = number * 10 + static_cast<unsigned>(digits[count] - '0');
  }
  if (count == 0 || number > 255 || (count > 1 && digits[0] == '0')) return false;
  return std::snprintf(path, size, "/dev/i2c-%u", number) < static_cast<int>(size);
}

}  // namespace telv::platform::linux_host
