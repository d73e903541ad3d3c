// A sysfs tree of the host's tests in a temporary folder: adapters with their names, and chip
// addresses with a driver bound. It is the host's sysfs root while the object lives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace telv::test {

class FakeSysfs {
 public:
  FakeSysfs();
  ~FakeSysfs();
  FakeSysfs(const FakeSysfs&) = delete;
  FakeSysfs& operator=(const FakeSysfs&) = delete;

  void AddAdapter(uint32_t number, const std::string& name);
  void BindDriver(uint32_t adapter, uint8_t address, const std::string& driver);
  const std::filesystem::path& Root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace telv::test
