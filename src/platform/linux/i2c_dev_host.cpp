/*
 * Carries out control requests in the Windows style against a Linux i2c-dev adapter. Open takes
 * the node with an exclusive, non-blocking flock and resets the identity of every address. Control
 * checks a 37-byte request block, admits the target address, selects it and runs one SMBus
 * byte-data read or write. It then echoes the block with the status and read byte filled in.
 * Admitted identifies each address once, through its maker and own-address registers, unless
 * forcing is requested; it records refusals and identified chips for the diagnostics. A mutex
 * serialises Open, Control and Close over the descriptor.
 */
#include "platform/linux/i2c_dev_host.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/linux/errno_map.h"
#include "platform/linux/identity.h"
#include "platform/linux/refusals.h"
#include "platform/linux/sysfs.h"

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

// Only the exact string "1" forces; "true" or "01" do not. It is read at each Open, so a change
// takes effect at the next Open.
bool ForceRequested() {
  const char* force = secure_getenv(kForceVariable);
  return force != nullptr && std::strcmp(force, "1") == 0;
}

}  // namespace

// The path is copied into the fixed buffer, truncated if it is longer than the buffer holds.
I2cDevHost::I2cDevHost(const char* path, const I2cSysCalls& calls, int32_t adapter)
    : calls_(calls), adapter_(adapter) {
  (void)std::snprintf(path_, sizeof path_, "%s", path);
}

uint32_t I2cDevHost::Open(uint32_t /*access*/, uint32_t /*share*/) {
  std::lock_guard<std::mutex> lock(mu_);
  // A second Open while the descriptor is held is refused as a sharing violation.
  if (fd_ >= 0) return kErrorSharingViolation;
  // The optional node check runs before the open; its nonzero errno is translated like a failed
  // open's.
  if (calls_.node_check != nullptr)
    if (const int refused = calls_.node_check(path_); refused != 0)
      return WinErrorFromErrno(refused);
  const int fd = calls_.open(path_, O_RDWR | O_CLOEXEC);
  if (fd < 0) return WinErrorFromErrno(errno);
  // The exclusive non-blocking flock makes a second holder fail with EWOULDBLOCK, which maps to
  // the sharing violation. errno is saved before close can overwrite it.
  if (calls_.flock(fd, LOCK_EX | LOCK_NB) < 0) {
    const int error = errno;
    calls_.close(fd);
    return WinErrorFromErrno(error);
  }
  fd_ = fd;
  force_ = ForceRequested();
  // Every address starts unidentified after each Open, so identification is redone for each
  // opening.
  identity_.fill(Identity::kUnknown);
  return 0;
}

// EBUSY means a kernel driver holds the address, and the refusal names it when the adapter number
// is known; adapter_ is -1 for a path outside /dev/i2c-<n>. Other failures record nothing.
bool I2cDevHost::Select(uint8_t address) {
  if (calls_.ioctl(fd_, I2C_SLAVE, address) == 0) return true;
  if (errno == EBUSY) {
    const std::string driver =
        adapter_ >= 0 ? BoundDriver(static_cast<uint32_t>(adapter_), address) : std::string();
    char line[160];
    (void)std::snprintf(line, sizeof line, "0x%02x is held by the kernel driver %s", address,
                        driver.empty() ? "(name not known)" : driver.c_str());
    RecordRefusal({RefusalKind::kDriverBound, adapter_, address, driver, line});
  }
  return false;
}

bool I2cDevHost::ReadByte(uint8_t command, uint8_t* value) {
  i2c_smbus_data data{};
  i2c_smbus_ioctl_data args{};
  args.read_write = I2C_SMBUS_READ;
  args.command = command;
  args.size = I2C_SMBUS_BYTE_DATA;
  args.data = &data;
  if (calls_.ioctl(fd_, I2C_SMBUS, reinterpret_cast<unsigned long>(&args)) < 0) return false;
  *value = data.byte;
  return true;
}

bool I2cDevHost::Admitted(uint8_t address) {
  if (force_) return true;
  // Indexing by address relies on Control having bounded it to 0x7F before the call.
  Identity& identity = identity_[address];
  if (identity != Identity::kUnknown) return identity == Identity::kAccepted;
  // A failed Select leaves the identity kUnknown, so a later request tries again.
  if (!Select(address)) return false;
  uint8_t maker = 0;
  uint8_t own_address = 0;
  if (!ReadByte(kRegMaker, &maker) || !ReadByte(kRegOwnAddress, &own_address)) {
    // Not answering is no verdict: the next request asks again.
    char line[96];
    (void)std::snprintf(line, sizeof line, "0x%02x does not answer on the bus", address);
    RecordRefusal({RefusalKind::kNoAnswer, adapter_, address, {}, line});
    return false;
  }
  std::string why;
  // A refusal is cached until the next Open and clears any earlier identified name for this
  // address.
  if (!Identifies(address, maker, own_address, &why)) {
    identity = Identity::kRefused;
    RecordIdentified(address, nullptr);
    RecordRefusal({RefusalKind::kNotIdentified, adapter_, address, {}, why});
    return false;
  }
  identity = Identity::kAccepted;
  // Acceptance removes this address's earlier refusal, such as a kNoAnswer from a previous
  // attempt.
  ForgetRefusal(address);
  RecordIdentified(address, ChipOfMaker(maker));
  return true;
}

bool I2cDevHost::Control(uint32_t code, void* in, uint32_t in_len, void* out, uint32_t out_len,
                         uint32_t* returned) {
  *returned = 0;
  // Only the one control code, with 37-byte input and output buffers, is served. Anything else
  // fails with *returned left at 0.
  if (code != kControlCode || in == nullptr || out == nullptr || in_len != kBlockSize ||
      out_len != kBlockSize)
    return false;
  const auto* request = static_cast<const uint8_t*>(in);
  const ProtocolMap* protocol = ProtocolOf(request[kProtocol]);
  // Only byte-data write (4) and read (5) with length 1 and a 7-bit address pass. A request for
  // address 0x80 fails here, before any bus traffic.
  if (protocol == nullptr || request[kLength] != 1 || request[kAddress] > kHighestAddress)
    return false;

  i2c_smbus_data data{};
  // For a write this byte is sent; for a read the ioctl overwrites it.
  data.byte = request[kData];
  i2c_smbus_ioctl_data args{};
  args.read_write = protocol->read_write;
  args.command = request[kCommand];
  args.size = I2C_SMBUS_BYTE_DATA;
  args.data = &data;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0) return false;
    // Select is still needed after admission, because a cached or forced admission selects
    // nothing.
    if (!Admitted(request[kAddress])) return false;
    if (!Select(request[kAddress])) return false;
    if (calls_.ioctl(fd_, I2C_SMBUS, reinterpret_cast<unsigned long>(&args)) < 0) return false;
  }

  auto* reply = static_cast<uint8_t*>(out);
  // in and out may be the same buffer, and then the copy is skipped. The reply keeps the request's
  // fields, with status set to 0.
  if (reply != request) std::memcpy(reply, request, kBlockSize);
  reply[kStatus] = 0;
  if (protocol->read_write == I2C_SMBUS_READ) reply[kData] = data.byte;
  *returned = kBlockSize;
  return true;
}

void I2cDevHost::AbandonAfterFork() {
  // No lock: a thread of the parent may have held it at the fork, and the child has one thread.
  if (fd_ >= 0) calls_.close(fd_);
  // With fd_ at -1, later Control and Close calls fail as on a host that was never opened.
  fd_ = -1;
}

bool I2cDevHost::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  // Close returns false when nothing is open or when close fails. After an attempted close, the
  // descriptor is dropped either way.
  if (fd_ < 0) return false;
  const int result = calls_.close(fd_);
  fd_ = -1;
  return result == 0;
}

// Accepts \\.\SMB followed by one to three decimal digits without a leading zero, with a value of
// at most 255. \\.\SMB3 gives /dev/i2c-3, while \\.\SMB03, \\.\SMB256 and \\.\SMB1000 are
// rejected.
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
  // The call also fails when the path does not fit in size, since snprintf returns the full
  // length; /dev/i2c-255 needs 13 bytes.
  return std::snprintf(path, size, "/dev/i2c-%u", number) < static_cast<int>(size);
}

}  // namespace telv::platform::linux_host
