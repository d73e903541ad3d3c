// Lifetime changes that meet other threads: DAC writes that fail on several threads at once (each
// releases its chip from inside TelvDacSet while getters run beside it), and a last release made
// while the sampler is inside a request. Built with -fsanitize=thread these runs must be clean.
#include <sys/resource.h>
#include <time.h>

#include <cstdio>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "bus/smbus.h"
#include "chip/chip_state.h"
#include "fixture.h"

namespace telv::test {
namespace {

using namespace std::chrono_literals;

class LifetimeRaceTest : public TelvTest {};

// Which chips the two failing DAC writers use.
struct DacRace {
  const char* name;
  uint8_t first;
  uint8_t second;
};
class ConcurrentDacFailure : public LifetimeRaceTest,
                             public ::testing::WithParamInterface<DacRace> {};

constexpr int kRaceRuns = 300;

// Two threads whose DAC writes fail at the same moment, and a third reading a limit of the first
// chip all the while. Afterwards no chip is active, the count is 0 (never wrapped), the sampler
// has ended, the last release has closed the device, no request reached the closed handle, and
// the next run initialises as the first did.
TEST_P(ConcurrentDacFailure, NeverCorruptsTheCountOrLeavesTheDeviceOrSampler) {
  const DacRace race = GetParam();
  host->AddFault({-1, 0x19, sim::Dir::kWrite, 0});
  for (int run = 0; run < kRaceRuns; ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run);
    ASSERT_EQ(TelvInit(race.first), TELV_OK);
    ASSERT_EQ(TelvInit(race.second), TELV_OK);
    std::atomic<int> ready{0};
    std::atomic<bool> writers_done{false};
    std::atomic<uint32_t> getter_failures{0};
    auto start_together = [&ready] {
      ready.fetch_add(1);
      while (ready.load() < 3) std::this_thread::yield();
    };
    auto writer = [&](uint8_t addr, uint32_t* result) {
      start_together();
      *result = TelvDacSet(addr, 0x40);
    };
    uint32_t result1 = 0;
    uint32_t result2 = 0;
    std::thread getter([&] {
      start_together();
      while (!writers_done.load()) {
        uint8_t limit = 0;
        const uint32_t rc = TelvFanLimitGet(race.first, 0, &limit);
        if (rc != TELV_OK && rc != TELV_ERROR_IO_DEVICE) getter_failures.fetch_add(1);
      }
    });
    std::thread w1(writer, race.first, &result1);
    std::thread w2(writer, race.second, &result2);
    w1.join();
    w2.join();
    writers_done.store(true);
    getter.join();

    EXPECT_EQ(result1, TELV_ERROR_IO_DEVICE);
    EXPECT_EQ(result2, TELV_ERROR_IO_DEVICE);
    EXPECT_EQ(getter_failures.load(), 0u);
    ASSERT_EQ(InitCount.load(), 0) << "the count is off";
    for (int slot = 0; slot < kChipSlots; ++slot) EXPECT_EQ(ChipActive[slot].load(), 0);
    ASSERT_TRUE(platform::SettleThreads());
    ASSERT_EQ(platform::Counters().live_threads, at_start.live_threads) << "a sampler is left";
    EXPECT_EQ(DeviceHandle.load(), INVALID_HANDLE_VALUE);
    ASSERT_FALSE(host->IsOpen()) << "the device was left open";
    ASSERT_EQ(host->ClosedHandleRequests(), 0u) << "a request reached a closed handle";
    EXPECT_EQ(TransfersUnderWay.load(), 0u);
    EXPECT_EQ(TelvDeInit(race.first), 0u);
    ASSERT_EQ(platform::Counters().open_handles, at_start.open_handles) << "a handle leaked";
  }
}

INSTANTIATE_TEST_SUITE_P(Chips, ConcurrentDacFailure,
                         ::testing::Values(DacRace{"SameChip", 0x2C, 0x2C},
                                           DacRace{"TwoChips", 0x2C, 0x2D}),
                         [](const auto& info) { return std::string(info.param.name); });

// Holds the sampler inside one of its requests until told to go on.
class RequestGate {
 public:
  // Arms the gate for the next read of register `reg` (of chip `addr`, when given).
  void Arm(sim::SimHost& host, uint8_t reg, int addr = -1) {
    host.SetRequestHook([this, reg, addr](const sim::Request& r) {
      std::unique_lock<std::mutex> lock(mu_);
      if (!armed_ || !r.is_read() || r.reg() != reg || (addr >= 0 && r.addr() != addr)) return;
      armed_ = false;
      inside_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
    });
    std::lock_guard<std::mutex> lock(mu_);
    armed_ = true;
  }
  bool WaitInside(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return inside_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool inside_ = false;
  bool open_ = false;
};

// The last release while the sampler is inside a request of its pass: the release waits for that
// request (and the rest of the chip's reads), the device stays open until then, and nothing
// reaches the device after its close. Runs on the real clock, since the sampler blocks outside
// the platform's waits.
TEST_F(LifetimeRaceTest, LastReleaseDuringAPassClosesOnlyAfterTheSamplersLastRequest) {
  platform::UseRealClock();
  RequestGate gate;
  gate.Arm(*host, 0x22);  // the third read of a chip
  ASSERT_EQ(TelvInit(0x2C), TELV_OK);
  ASSERT_TRUE(gate.WaitInside(5s)) << "the sampler's pass did not come";

  std::atomic<bool> returned{false};
  uint32_t result = 0;
  std::thread releaser([&] {
    result = TelvDeInit(0x2C);
    returned.store(true);
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(returned.load()) << "the release did not wait for the sampler";
  EXPECT_TRUE(host->IsOpen()) << "the device was closed under the sampler's request";
  EXPECT_EQ(host->Closes(), 0u);
  gate.Open();
  releaser.join();
  host->SetRequestHook(nullptr);

  EXPECT_NE(result, 0u);
  EXPECT_FALSE(host->IsOpen());
  EXPECT_EQ(host->ClosedHandleRequests(), 0u) << "a request came after the close";
  std::vector<Xfer> reads = SampleReads(0x2C);
  const std::vector<Xfer> all = Transfers();
  ASSERT_GE(all.size(), reads.size());
  EXPECT_EQ(std::vector<Xfer>(all.end() - static_cast<long>(reads.size()), all.end()), reads)
      << "the pass ends with the chip's eleven reads and nothing after them";
  EXPECT_EQ(platform::Counters().live_threads, at_start.live_threads);
}

// The lifetime lock, shown by an interleaving that needs no luck: the last release is held inside
// its wait for the sampler (which a gate keeps inside a read), and meanwhile a second thread
// initialises another chip. That initialisation must wait for the release to finish and then
// start the library afresh. Without the lock it would find the count at zero and the device still
// open, start a second sampler over the first one's state and write its chip on a device about
// to be closed under it.
struct LastRelease {
  const char* name;
  bool dac_write;  // made by a failing TelvDacSet instead of TelvDeInit
};
class LastReleaseBesideInit : public LifetimeRaceTest,
                              public ::testing::WithParamInterface<LastRelease> {};

TEST_P(LastReleaseBesideInit, InitialisationOfAnotherChipWaitsForTheRelease) {
  const LastRelease release = GetParam();
  platform::UseRealClock();
  RequestGate gate;
  gate.Arm(*host, 0x22);
  if (release.dac_write) host->FailNth(0x2C, 0x19, sim::Dir::kWrite, 1);
  ASSERT_EQ(TelvInit(0x2C), TELV_OK);
  ASSERT_TRUE(gate.WaitInside(5s)) << "the sampler's pass did not come";

  std::thread releaser([&] {
    if (release.dac_write)
      EXPECT_EQ(TelvDacSet(0x2C, 0x40), TELV_ERROR_IO_DEVICE);
    else
      EXPECT_NE(TelvDeInit(0x2C), 0u);
  });
  // The release has asked the sampler to stop: it is inside, waiting for the gated read.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (SamplerStop.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(SamplerStop.load(), 1) << "the release did not begin";

  const size_t before = Transfers().size();
  std::atomic<bool> initialised{false};
  uint32_t init_result = 0;
  std::thread initialiser([&] {
    init_result = TelvInit(0x2D);
    initialised.store(true);
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(initialised.load()) << "TelvInit ran beside the last release";
  const std::vector<Xfer> all = Transfers();
  size_t written = 0;
  for (size_t i = before; i < all.size(); ++i) written += all[i].addr == 0x2D ? 1 : 0;
  EXPECT_EQ(written, 0u) << "0x2D written during the release";
  gate.Open();
  releaser.join();
  initialiser.join();
  host->SetRequestHook(nullptr);

  EXPECT_EQ(init_result, TELV_OK);
  EXPECT_EQ(InitCount.load(), 1);
  EXPECT_EQ(ChipActive[0].load(), 0);
  EXPECT_EQ(ChipActive[1].load(), 1);
  EXPECT_EQ(host->Closes(), 1u) << "the release closed the device";
  EXPECT_EQ(host->Opens(), 2u) << "the initialisation opened it anew";
  EXPECT_TRUE(host->IsOpen());
  EXPECT_EQ(host->ClosedHandleRequests(), 0u);
  EXPECT_EQ(platform::Counters().live_threads, at_start.live_threads + 1) << "one sampler";
  EXPECT_NE(TelvDeInit(0x2D), 0u);
}

INSTANTIATE_TEST_SUITE_P(By, LastReleaseBesideInit,
                         ::testing::Values(LastRelease{"TelvDeInit", false},
                                           LastRelease{"FailedDacWrite", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A failed DAC write releases the initialisation it was made under, never a newer one. Thread A's
// write of 0x2C fails; before A can release, thread B releases 0x2C and initialises it anew (a
// hook holds A just after its failed request, so the order needs no luck; 0x2D keeps the library
// up, so B's release does not wait for A's request). A's late release must leave B's chip
// initialised, sampled and its device open.
TEST_F(LifetimeRaceTest, FailedDacWriteNeverReleasesALaterInitialisation) {
  platform::UseRealClock();
  ASSERT_EQ(TelvInit(0x2D), TELV_OK);
  ASSERT_EQ(TelvInit(0x2C), TELV_OK);
  host->FailNth(0x2C, 0x19, sim::Dir::kWrite, 1);
  std::mutex mu;
  std::condition_variable cv;
  bool write_failed = false;
  bool reinitialised = false;
  host->SetRequestHook([&](const sim::Request& r) {
    if (!r.is_write() || r.reg() != 0x19) return;
    std::unique_lock<std::mutex> lock(mu);
    write_failed = true;
    cv.notify_all();
    cv.wait(lock, [&] { return reinitialised; });
  });
  uint32_t dac_result = 0;
  std::thread a([&] { dac_result = TelvDacSet(0x2C, 0x40); });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return write_failed; }));
  }
  EXPECT_EQ(TelvDeInit(0x2C), 1u);
  EXPECT_EQ(TelvInit(0x2C), TELV_OK);
  {
    std::lock_guard<std::mutex> lock(mu);
    reinitialised = true;
    cv.notify_all();
  }
  a.join();
  host->SetRequestHook(nullptr);
  EXPECT_EQ(dac_result, TELV_ERROR_IO_DEVICE);
  EXPECT_EQ(ChipActive[0].load(), 1) << "the failed write released the newer initialisation";
  EXPECT_EQ(InitCount.load(), 2);
  EXPECT_TRUE(host->IsOpen());
  EXPECT_EQ(TelvDeInit(0x2C), 1u);
  EXPECT_NE(TelvDeInit(0x2D), 0u);
}

// The same on a slow bus (20 ms a transfer) with 0x2C the only chip, so that B's release is the
// last one and waits for A's request: whichever of A's release and B's TelvInit gets the lifetime
// lock first, B's initialisation stands.
TEST_F(LifetimeRaceTest, FailedDacWriteOnASlowBusLeavesTheNewInitialisation) {
  platform::UseRealClock();
  host->SetTransferDelay(20000, 0x2C);
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run);
    ASSERT_EQ(TelvInit(0x2C), TELV_OK);
    host->FailNth(0x2C, 0x19, sim::Dir::kWrite, 1);
    uint32_t dac_result = 0;
    std::thread a([&] { dac_result = TelvDacSet(0x2C, 0x40); });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (TransfersUnderWay.load() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    EXPECT_NE(TelvDeInit(0x2C), 0u);
    EXPECT_EQ(TelvInit(0x2C), TELV_OK);
    a.join();
    EXPECT_EQ(dac_result, TELV_ERROR_IO_DEVICE);
    EXPECT_EQ(ChipActive[0].load(), 1) << "the failed write released the newer initialisation";
    EXPECT_EQ(InitCount.load(), 1);
    EXPECT_TRUE(host->IsOpen());
    EXPECT_NE(TelvDeInit(0x2C), 0u);
    host->ClearFaults();
  }
}

// The last release waits for another thread's transfer without spending the processor: one
// transfer of 200 ms under way costs the releasing thread far less than 20 ms of CPU time.
TEST_F(LifetimeRaceTest, LastReleaseSleepsWhileATransferIsUnderWay) {
  platform::UseRealClock();
  host->SetTransferDelay(200000, 0x2F);  // a chip the sampler does not read
  ASSERT_EQ(TelvInit(0x2C), TELV_OK);
  std::thread poller([] {
    uint8_t limit = 0;
    (void)TelvFanLimitGet(0x2F, 0, &limit);
  });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (TransfersUnderWay.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  // The releasing thread's processor time, and how often the system took the processor from it
  // while it could run: a thread that spins burns the one on an idle machine and, on a busy one,
  // gives it up at every turn; a thread that sleeps does neither.
  struct Usage {
    double cpu_ms;
    long preempted;
  };
  auto usage = [] {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return Usage{static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3,
                 ru.ru_nivcsw};
  };
  const auto wall_start = std::chrono::steady_clock::now();
  const Usage before = usage();
  EXPECT_NE(TelvDeInit(0x2C), 0u);
  const Usage after = usage();
  const auto wall = std::chrono::steady_clock::now() - wall_start;
  poller.join();
  const double cpu = after.cpu_ms - before.cpu_ms;
  const long preempted = after.preempted - before.preempted;
  std::printf("release: %.1f ms CPU, %ld involuntary switches, %.0f ms wall\n", cpu, preempted,
              std::chrono::duration<double, std::milli>(wall).count());
  EXPECT_GE(wall, 100ms) << "the release did not wait for the transfer";
  EXPECT_LT(cpu, 20.0) << "CPU time spent waiting, in ms";
  EXPECT_LT(preempted, 20) << "the release kept asking for the processor";
  EXPECT_EQ(host->ClosedHandleRequests(), 0u);
}

// A sampler's reads of a chip that began under an earlier initialisation are no readings of a new
// one: the sampler is held inside a read of 0x2C while 0x2C is released and initialised anew;
// when it finishes those reads the getters still answer 1117, and they answer from the next pass.
TEST_F(LifetimeRaceTest, ReadsBegunBeforeAReinitialisationDoNotCountForIt) {
  platform::UseRealClock();
  ASSERT_EQ(TelvInit(0x2D), TELV_OK);
  ASSERT_EQ(TelvInit(0x2C), TELV_OK);
  RequestGate gate;
  gate.Arm(*host, 0x22, 0x2C);
  ASSERT_TRUE(gate.WaitInside(5s)) << "the sampler's pass did not come";
  EXPECT_EQ(TelvDeInit(0x2C), 1u);
  ASSERT_EQ(TelvInit(0x2C), TELV_OK);
  host->ClearLog();
  gate.Open();
  // The pass ends with 0x2D's last read.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  auto pass_over = [&] {
    for (const Xfer& x : Transfers())
      if (x.addr == 0x2D && x.reg == 0x42) return true;
    return false;
  };
  while (!pass_over() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(pass_over());
  host->SetRequestHook(nullptr);
  uint8_t temp = kUntouched;
  EXPECT_EQ(TelvTempGet(0x2C, &temp), TELV_ERROR_IO_DEVICE) << "reads of the earlier one counted";
  EXPECT_EQ(temp, kUntouched);
  uint32_t result = TELV_ERROR_IO_DEVICE;
  const auto next_pass = std::chrono::steady_clock::now() + 5s;
  while (result != TELV_OK && std::chrono::steady_clock::now() < next_pass) {
    std::this_thread::sleep_for(10ms);
    result = TelvTempGet(0x2C, &temp);
  }
  EXPECT_EQ(result, TELV_OK) << "the next complete pass counts";
  EXPECT_EQ(TelvDeInit(0x2C), 1u);
  EXPECT_NE(TelvDeInit(0x2D), 0u);
}

}  // namespace
}  // namespace telv::test
