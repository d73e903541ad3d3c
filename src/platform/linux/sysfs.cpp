/*
 * Reads adapter names and bound drivers from a sysfs tree whose root sits behind a fork-safe lock,
 * so tests can point the reads at a tree of their own. Each read builds its path on a copy of the
 * root.
 */
#include "platform/linux/sysfs.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "platform/posix/fork_locks.h"

namespace telv::platform::linux_host {
namespace {

constexpr char kDefaultRoot[] = "/sys";

// Rank kHostState, so it may be taken while a lifetime lock is held. SysfsRoot copies the string
// under it, so a concurrent UseSysfsRoot cannot change a path while it is being built.
ForkSafeLock root_mu{LockRank::kHostState};
std::string& Root() {
  static std::string root = kDefaultRoot;
  return root;
}

// The first line of a small file, without its line end; false when it cannot be read.
bool ReadLine(const std::string& path, std::string* line) {
  // "re" opens with close-on-exec, so the descriptor does not pass into an exec'd child.
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return false;
  char buffer[128] = {};
  const bool ok = std::fgets(buffer, sizeof buffer, file) != nullptr;
  (void)std::fclose(file);
  if (!ok) return false;
  *line = buffer;
  // For example, "smbus adapter \n" becomes "smbus adapter".
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r' || line->back() == ' '))
    line->pop_back();
  return true;
}

// "i2c-<n>" with n decimal: the adapter number, or -1.
int64_t AdapterNumberOf(const char* entry) {
  static constexpr char kPrefix[] = "i2c-";
  if (std::string_view(entry).substr(0, sizeof kPrefix - 1) != kPrefix) return -1;
  const char* digits = entry + sizeof kPrefix - 1;
  // A digit must follow the prefix, since strtoul would otherwise accept a sign or spaces. "i2c-"
  // and "i2c--1" give -1, "i2c-12" gives 12, "i2c-3a" stops at 'a' and gives -1, and "i2c-70000"
  // is above 0xFFFF and gives -1.
  if (*digits < '0' || *digits > '9') return -1;
  char* end = nullptr;
  const unsigned long number = std::strtoul(digits, &end, 10);
  if (*end != '\0' || number > 0xFFFFu) return -1;
  return static_cast<int64_t>(number);
}

bool ScanAdapters(const std::string& dir, std::vector<SysfsAdapter>* adapters) {
  // The error-code forms throughout: nothing here may throw into a caller of the exports.
  std::error_code error;
  std::filesystem::directory_iterator listing(dir, error);
  if (error) return false;
  // An error while stepping ends the scan, but still returns true. The bus-directory fallback is
  // therefore tried only when the class directory cannot be opened.
  for (; listing != std::filesystem::directory_iterator(); listing.increment(error)) {
    if (error) break;
    const std::string entry = listing->path().filename().string();
    const int64_t number = AdapterNumberOf(entry.c_str());
    if (number < 0) continue;
    std::string name;
    std::string name_file = dir;
    name_file.append("/").append(entry).append("/name");
    if (!ReadLine(name_file, &name)) continue;
    adapters->push_back({static_cast<uint32_t>(number), name});
  }
  return true;
}

}  // namespace

void UseSysfsRoot(const char* new_root) {
  std::lock_guard<ForkSafeLock> lock(root_mu);
  Root() = new_root != nullptr ? new_root : kDefaultRoot;
}

std::string SysfsRoot() {
  std::lock_guard<ForkSafeLock> lock(root_mu);
  return Root();
}

std::vector<SysfsAdapter> SysfsAdapters() {
  const std::string base = SysfsRoot();
  std::vector<SysfsAdapter> adapters;
  if (!ScanAdapters(base + "/class/i2c-adapter", &adapters))
    ScanAdapters(base + "/bus/i2c/devices", &adapters);
  // Directory order is unspecified, so the adapters are sorted by number.
  std::sort(adapters.begin(), adapters.end(),
            [](const SysfsAdapter& a, const SysfsAdapter& b) { return a.number < b.number; });
  return adapters;
}

std::string BoundDriver(uint32_t adapter, uint8_t address) {
  char device[48];
  (void)std::snprintf(device, sizeof device, "/bus/i2c/devices/%u-%04x/driver", adapter,
                      static_cast<unsigned>(address));
  char target[256];
  const ssize_t length = readlink((SysfsRoot() + device).c_str(), target, sizeof target - 1);
  if (length <= 0) return {};
  target[length] = '\0';
  const char* slash = std::strrchr(target, '/');
  return slash != nullptr ? slash + 1 : target;
}

}  // namespace telv::platform::linux_host
