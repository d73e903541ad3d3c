// Lifetime changes that meet other threads: DAC writes that fail on several threads at once (each
// releases its chip from inside TelvDacSet while getters run beside it), and a last release made
// while the sampler is inside a request. Built with -fsanitize=thread these runs must be clean.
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
  // Arms the gate for the next read of register `reg`.
  void Arm(sim::SimHost& host, uint8_t reg) {
    host.SetRequestHook([this, reg](const sim::Request& r) {
      std::unique_lock<std::mutex> lock(mu_);
      if (!armed_ || !r.is_read() || r.reg() != reg) return;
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

}  // namespace
}  // namespace telv::test
