/*
 * Builds a throwaway sysfs tree under /tmp and makes it the host's sysfs root for the object's
 * lifetime; the destructor restores the default root and deletes the tree, ignoring errors.
 */
#include "fake_sysfs.h"

#include <stdlib.h>

#include <cstdio>
#include <fstream>

#include "platform/linux/sysfs.h"

namespace telv::test {

FakeSysfs::FakeSysfs() {
  char templ[] = "/tmp/telv-sysfs-XXXXXX";
  root_ = mkdtemp(templ);
  std::filesystem::create_directories(root_ / "class/i2c-adapter");
  std::filesystem::create_directories(root_ / "bus/i2c/devices");
  platform::linux_host::UseSysfsRoot(root_.c_str());
}

FakeSysfs::~FakeSysfs() {
  platform::linux_host::UseSysfsRoot(nullptr);
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void FakeSysfs::AddAdapter(uint32_t number, const std::string& name) {
  const std::filesystem::path dir = root_ / "class/i2c-adapter" / ("i2c-" + std::to_string(number));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "name") << name << "\n";
}

void FakeSysfs::BindDriver(uint32_t adapter, uint8_t address, const std::string& driver) {
  // Names the device folder adapter-address with the address as four hex digits, e.g. adapter 3
  // and address 0x2E give "3-002e".
  char device[32];
  (void)std::snprintf(device, sizeof device, "%u-%04x", adapter, static_cast<unsigned>(address));
  const std::filesystem::path drivers = root_ / "bus/i2c/drivers" / driver;
  const std::filesystem::path dir = root_ / "bus/i2c/devices" / device;
  std::filesystem::create_directories(drivers);
  std::filesystem::create_directories(dir);
  // The relative target climbs from devices/<device> back to the root, so the link resolves inside
  // this tree wherever it sits.
  std::filesystem::create_symlink("../../../../bus/i2c/drivers/" + driver, dir / "driver");
}

}  // namespace telv::test
