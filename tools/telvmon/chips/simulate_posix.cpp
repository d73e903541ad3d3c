// telvmon --simulate on POSIX: the built-in simulated chips go behind "\\.\SMB0" through the
// platform layer's device registration, in this process's statically linked library.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "chips/sim_script.h"
#include "chips/simulate.h"
#include "platform/posix/device.h"
#include "sim/builtin_chips.h"
#include "sim/sim_host.h"

namespace telvmon {
namespace {

constexpr uint32_t kSharingViolation = 32;  // ERROR_SHARING_VIOLATION
constexpr uint32_t kAccessDenied = 5;       // ERROR_ACCESS_DENIED

std::string& AdapterNode() {
  static std::string node;
  return node;
}

// The simulated host behind a lock file: each open takes an exclusive flock on the file without
// waiting, as the library's open of an i2c-dev node does, and the close lets it go.
class LockedHost final : public telv::platform::Device {
 public:
  LockedHost(std::shared_ptr<telv::sim::SimHost> host, std::string path)
      : host_(std::move(host)), path_(std::move(path)) {}

  uint32_t Open(uint32_t access, uint32_t share) override {
    const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return kAccessDenied;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      (void)close(fd);
      return kSharingViolation;
    }
    const uint32_t rc = host_->Open(access, share);
    if (rc != 0) {
      (void)close(fd);
      return rc;
    }
    fd_ = fd;
    return 0;
  }
  bool Control(uint32_t code, void* in, uint32_t in_len, void* out, uint32_t out_len,
               uint32_t* returned) override {
    return host_->Control(code, in, in_len, out, out_len, returned);
  }
  bool Close() override {
    const bool ok = host_->Close();
    Unlock();
    return ok;
  }
  // The child's copy of the descriptor goes; the lock stays with the parent's.
  void AbandonAfterFork() override {
    host_->AbandonAfterFork();
    if (fd_ >= 0) (void)close(fd_);
    fd_ = -1;
  }
  void RequestOnClosedHandle(uint32_t code, const void* in, uint32_t in_len) override {
    host_->RequestOnClosedHandle(code, in, in_len);
  }

 private:
  void Unlock() {
    if (fd_ >= 0) (void)close(fd_);
    fd_ = -1;
  }
  std::shared_ptr<telv::sim::SimHost> host_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace

std::string SimulatedAdapterNode() { return AdapterNode(); }

void InstallSimulatedChips(const Simulation& simulation) {
  // The chips of the simulated-chip library (libtelv_sim.so, telv_sim.dll).
  auto host = telv::sim::MakeBuiltInChips();
  if (simulation.still) {
    host->SetMotion(false);
    for (uint8_t slot = 0; slot < telv::sim::kSimChips; ++slot) {
      const auto addr = static_cast<uint8_t>(telv::sim::kSimFirstChip + slot);
      for (uint8_t reg = 0x20; reg <= 0x25; ++reg) host->SetReg(addr, reg, kStillReading);
      host->SetReg(addr, 0x27, static_cast<uint8_t>(kStillCelsius + slot));
      host->SetReg(addr, 0x28, kStillFanCount);
      host->SetReg(addr, 0x29, kStillFanCount);
    }
  }
  const Silence& silence = simulation.silence;
  // TELVMON_SIM_DAC_LOG names a file that gets a line for each DAC write that a simulated chip
  // took, and for the silencing of a chip: "<ms since 1970> <pid> dac <chip> <value>" or
  // "<ms> <pid> silence <chip>". Every process on simulated chips appends to it, so a test sees
  // what the server and its guard wrote, and when.
  // Read once, before the simulated chips and the library's threads exist.
  const char* log_path = std::getenv("TELVMON_SIM_DAC_LOG");  // NOLINT(concurrency-mt-unsafe)
  std::shared_ptr<std::FILE> log;
  if (log_path != nullptr && log_path[0] != '\0')
    log.reset(std::fopen(log_path, "a"), [](std::FILE* f) { (void)std::fclose(f); });
  const auto note = [log](const char* what, uint8_t addr, int value) {
    if (!log) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A test's log: a failed write shows as a missing line there.
    (void)std::fprintf(log.get(), "%lld %d %s 0x%02x", static_cast<long long>(ms),
                       static_cast<int>(getpid()), what, addr);
    if (value >= 0) (void)std::fprintf(log.get(), " %d", value);
    (void)std::fputc('\n', log.get());
    (void)std::fflush(log.get());
  };
  // TELVMON_SIM_BUS_LOG names a file that gets a line for each transfer the simulated chips
  // take: "<ms since 1970> <pid> R <chip> <register>" for a read, "... W <chip> <register>
  // <value>" for a write, " failed" at the end of a failed one; for a count of the bus traffic.
  const char* bus_path = std::getenv("TELVMON_SIM_BUS_LOG");  // NOLINT(concurrency-mt-unsafe)
  std::shared_ptr<std::FILE> bus;
  if (bus_path != nullptr && bus_path[0] != '\0')
    bus.reset(std::fopen(bus_path, "a"), [](std::FILE* f) { (void)std::fclose(f); });
  const auto note_transfer = [bus](const telv::sim::Request& request) {
    if (!bus || (!request.is_read() && !request.is_write())) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    (void)std::fprintf(bus.get(), "%lld %d %c 0x%02x 0x%02x", static_cast<long long>(ms),
                       static_cast<int>(getpid()), request.is_read() ? 'R' : 'W', request.addr(),
                       request.reg());
    if (request.is_write()) (void)std::fprintf(bus.get(), " %d", request.data());
    (void)std::fputs(request.failed ? " failed\n" : "\n", bus.get());
    (void)std::fflush(bus.get());
  };
  // TELVMON_SIM_SCRIPT: timed faults (chips/sim_script.h).
  std::shared_ptr<SimScript> script;
  // Read once, like the log's path, before the library's threads exist.
  if (const char* path = std::getenv("TELVMON_SIM_SCRIPT");  // NOLINT(concurrency-mt-unsafe)
      simulation.scripted && path != nullptr && path[0] != '\0')
    script = std::make_shared<SimScript>(path, [note](const std::string& what, uint8_t chip) {
      note(("script:" + what).c_str(), chip, -1);
    });
  if (silence.addr != 0 || log || script || bus) {
    // The first request after the deadline turns the chip off; the hook runs outside the host's
    // lock, where adding a fault is allowed.
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(silence.after_ms);
    auto silenced = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<telv::sim::SimHost> weak = host;
    host->SetRequestHook([weak, deadline, silenced, note, note_transfer, script,
                          addr = silence.addr](const telv::sim::Request& request) {
      note_transfer(request);
      if (request.is_write() && request.reg() == 0x19 && !request.failed)
        note("dac", request.addr(), request.data());
      if (script)
        if (auto h = weak.lock()) script->Run(h.get(), request.addr());
      if (addr == 0 || silenced->load() || std::chrono::steady_clock::now() < deadline) return;
      if (auto h = weak.lock(); h && !silenced->exchange(true)) {
        h->FailAddress(addr);
        note("silence", addr, -1);
      }
    });
  }
  // Read once, like the others.
  const char* lock = std::getenv("TELVMON_SIM_ADAPTER_LOCK");  // NOLINT(concurrency-mt-unsafe)
  if (lock == nullptr || lock[0] == '\0') {
    telv::sim::InstallSimHost(host);
    return;
  }
  AdapterNode() = lock;
  telv::platform::RegisterDevice("\\\\.\\SMB0", std::make_shared<LockedHost>(host, lock));
}

}  // namespace telvmon
