// The snapshot keeper: requests copy the latest published snapshot and never wait for a read,
// however long it takes; a reload's Invalidate reads again at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "render/render.h"
#include "serve/snapshot_cache.h"

namespace telvmon {
namespace {

using Clock = std::chrono::steady_clock;

TEST(TelvmonSnapshotKeeper, RequestsNeverWaitForARead) {
  std::atomic<int> reads{0};
  std::atomic<bool> release{false};
  // The first read is quick; the second holds the bus until released, as a chip that times out
  // would.
  SnapshotCache cache(
      [&] {
        Snapshot snapshot;
        snapshot.time_ms = ++reads;
        // At most 2 s, so that a keeper that made requests wait fails the test instead of
        // hanging it.
        const auto held_until = Clock::now() + std::chrono::seconds(2);
        if (snapshot.time_ms == 2)
          while (!release.load() && Clock::now() < held_until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return snapshot;
      },
      50);
  cache.Start();
  ASSERT_TRUE(cache.WaitFirst(5000));
  while (reads.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The second read has begun and holds on: every request meanwhile gets the first snapshot at
  // once.
  double worst_ms = 0;
  for (int i = 0; i < 200; ++i) {
    const auto asked = Clock::now();
    const std::shared_ptr<const Snapshot> got = cache.Get();
    worst_ms =
        std::max(worst_ms, std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->time_ms, 1);
    if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LT(worst_ms, 5.0) << "a request waited for the read";
  EXPECT_EQ(cache.reads(), 1u);
  release = true;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (cache.reads() < 2 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(cache.Get()->time_ms, 2) << "the finished read is published";
  cache.Stop();
}

TEST(TelvmonSnapshotKeeper, InvalidateReadsAgainAtOnce) {
  std::atomic<int> reads{0};
  SnapshotCache cache(
      [&] {
        ++reads;
        return Snapshot{};
      },
      60000);
  cache.Start();
  ASSERT_TRUE(cache.WaitFirst(5000));
  cache.Invalidate();
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (cache.reads() < 2 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(cache.reads(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(reads.load(), 2) << "and then waits for its period again";
  cache.Stop();
}

// telv_reading_age_seconds: each chip's age is counted from its last complete reading, which a
// failed reading does not move, to the time of the request; a chip never read whole has none.
TEST(TelvmonSnapshotKeeper, ReadingAgeCountsFromEachChipsLastCompleteReading) {
  std::atomic<int> reads{0};
  SnapshotCache cache(
      [&] {
        const int n = ++reads;
        Snapshot snapshot;
        snapshot.time_ms = 1000000 + 1000 * n;
        ChipSnapshot good, failing, never;
        good.addr = 0x2C;
        failing.addr = 0x2D;
        failing.result = n == 1 ? 0 : 1117;  // answers only the first time
        never.addr = 0x2E;
        never.result = 1117;
        snapshot.chips = {good, failing, never};
        return snapshot;
      },
      60000);
  cache.Start();
  for (uint64_t n = 1; n <= 3; ++n) {
    if (n > 1) cache.Invalidate();  // the next read at once
    while (cache.reads() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  cache.Stop();
  const std::shared_ptr<const Snapshot> latest = cache.Get();
  ASSERT_EQ(latest->time_ms, 1003000);
  EXPECT_EQ(latest->chips[0].sample_ms, 1003000);
  EXPECT_EQ(latest->chips[1].sample_ms, 1001000);
  EXPECT_EQ(latest->chips[2].sample_ms, 0);
  ServerMetrics server;
  server.now_ms = 1003500;
  std::string metrics;
  RenderMetrics(*latest, false, &metrics, &server);
  EXPECT_NE(metrics.find("# TYPE telv_reading_age_seconds gauge\n"
                         "telv_reading_age_seconds{chip=\"0x2c\"} 0.500\n"
                         "telv_reading_age_seconds{chip=\"0x2d\"} 2.500\n"),
            std::string::npos)
      << metrics;
  EXPECT_EQ(metrics.find("telv_reading_age_seconds{chip=\"0x2e\"}"), std::string::npos);
}

}  // namespace
}  // namespace telvmon
