// The Linux host's diagnostics: refusals kept per address, and the adapters sysfs lists with what
// their i2c-dev nodes say about themselves.
#include "platform/host_diagnostics.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/linux/adapter_choice.h"
#include "platform/linux/i2c_syscalls.h"
#include "platform/linux/refusals.h"
#include "platform/linux/sysfs.h"
#include "platform/posix/fork_locks.h"

namespace telv::platform {
namespace {

// One lock guards both stores below; every reader and writer in this file takes it.
ForkSafeLock refusals_mu{LockRank::kHostState};
// The map is keyed by chip address, so each address keeps only its latest refusal, and key 0 holds
// the adapter choice's own refusal.
std::map<uint8_t, HostRefusal>& Store() {
  static std::map<uint8_t, HostRefusal> store;
  return store;
}

// Each 7-bit address has one entry, null where no chip stands identified. The table keeps
// pointers, so the chip names passed in must outlive every reader.
std::array<const char*, 128>& IdentifiedStore() {
  static std::array<const char*, 128> store{};
  return store;
}

AdapterInfo Describe(const linux_host::SysfsAdapter& adapter) {
  AdapterInfo info{adapter.number,
                   adapter.name,
                   "/dev/i2c-" + std::to_string(adapter.number),
                   AdapterInfo::Type::kUnknown,
                   false,
                   false};
  const linux_host::I2cSysCalls& calls = linux_host::ActiveI2cSysCalls();
  const int fd = calls.open(info.node.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    // Any open failure other than a missing node or path component counts as an existing node:
    // EACCES gives node_exists true with node_accessible false.
    info.node_exists = errno != ENOENT && errno != ENOTDIR;
    return info;
  }
  info.node_exists = true;
  info.node_accessible = true;
  unsigned long funcs = 0;
  // If the functionality query fails, or reports neither kind of transfer, the type stays kUnknown
  // even though the node opened.
  if (calls.ioctl(fd, I2C_FUNCS, reinterpret_cast<unsigned long>(&funcs)) == 0) {
    // As i2cdetect -l tells them apart: plain I2C transfers make an I2C adapter; an adapter that
    // offers only SMBus transactions is an SMBus adapter.
    if ((funcs & I2C_FUNC_I2C) != 0)
      info.type = AdapterInfo::Type::kI2c;
    else if ((funcs & I2C_FUNC_SMBUS_BYTE_DATA) != 0)
      info.type = AdapterInfo::Type::kSmbus;
  }
  calls.close(fd);
  return info;
}

}  // namespace

namespace linux_host {

// insert_or_assign replaces an earlier refusal for the same address. A chip that first did not
// answer and later was held by a driver therefore shows only the driver refusal.
void RecordRefusal(HostRefusal refusal) {
  std::lock_guard<ForkSafeLock> lock(refusals_mu);
  const uint8_t key = refusal.address;
  Store().insert_or_assign(key, std::move(refusal));
}

void ForgetRefusal(uint8_t address) {
  std::lock_guard<ForkSafeLock> lock(refusals_mu);
  Store().erase(address);
}

void RecordIdentified(uint8_t address, const char* chip) {
  std::lock_guard<ForkSafeLock> lock(refusals_mu);
  // The mask keeps any address inside the 128 entries, so 0x80 and 0x00 share a slot.
  IdentifiedStore()[address & 0x7F] = chip;
}

}  // namespace linux_host

std::string IdentifiedChip(uint8_t address) {
  std::lock_guard<ForkSafeLock> lock(refusals_mu);
  const char* chip = IdentifiedStore()[address & 0x7F];
  return chip != nullptr ? chip : "";
}

// The copies come in ascending address order, the map's order, so the adapter choice's refusal at
// key 0 comes first.
std::vector<HostRefusal> HostRefusals() {
  std::lock_guard<ForkSafeLock> lock(refusals_mu);
  std::vector<HostRefusal> list;
  for (const auto& [address, refusal] : Store()) list.push_back(refusal);
  return list;
}

void ClearHostRefusals() {
  std::lock_guard<ForkSafeLock> lock(refusals_mu);
  Store().clear();
}

std::vector<AdapterInfo> ListAdapters() {
  std::vector<AdapterInfo> list;
  for (const linux_host::SysfsAdapter& adapter : linux_host::SysfsAdapters())
    list.push_back(Describe(adapter));
  return list;
}

// The variable is read and resolved afresh on each call, so the result reflects the current
// environment. secure_getenv yields null in a secure-execution process, which counts as no choice.
// On a refusal the path is empty and why is set.
std::string ResolveAdapterChoice(std::string* choice, std::string* why) {
  const char* value = secure_getenv(linux_host::kAdapterVariable);
  *choice = value != nullptr ? value : "";
  const linux_host::AdapterChoice chosen = linux_host::ChooseAdapter(value);
  *why = chosen.why;
  return chosen.path;
}

}  // namespace telv::platform
