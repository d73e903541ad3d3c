// One snapshot shared by every request, kept by the one thread that owns the bus. The keeper
// thread (Start) calls the reader once per period, outside any lock that a request takes, and
// publishes each finished snapshot with one atomic swap of a shared pointer; a request only
// copies that pointer. So a slow or silent chip delays the next snapshot, never a request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "chips/snapshot.h"

namespace telvmon {

class SnapshotCache {
 public:
  using Reader = std::function<Snapshot()>;
  SnapshotCache(Reader read, uint32_t period_ms) : read_(std::move(read)), period_ms_(period_ms) {}
  ~SnapshotCache() { Stop(); }
  SnapshotCache(const SnapshotCache&) = delete;
  SnapshotCache& operator=(const SnapshotCache&) = delete;

  // Starts and stops the keeper thread. Start reads the first snapshot on the keeper thread;
  // WaitFirst waits until it is published.
  void Start();
  void Stop();
  // Stop, but waits at most `timeout_ms` for a read in progress to finish. False when the read
  // has not returned by then (a bus call that never returns): the keeper thread still runs, and
  // the caller must end the process rather than destroy the cache.
  bool StopWithin(uint32_t timeout_ms);
  bool WaitFirst(uint32_t timeout_ms);

  // The latest snapshot. Never reads the chips while the keeper runs; without a keeper (a
  // program that never started one) the first call reads the first snapshot itself.
  std::shared_ptr<const Snapshot> Get();
  // The keeper reads again at once, without waiting for the period (after the configuration
  // changed).
  void Invalidate();
  // How many snapshots have been published.
  uint64_t reads() const { return reads_.load(); }

 private:
  void Publish(Snapshot snapshot);

  Reader read_;
  uint32_t period_ms_;
  std::shared_ptr<const Snapshot> current_;  // only through std::atomic_load and atomic_store
  std::atomic<uint64_t> reads_{0};
  std::mutex first_mu_;  // the first read without a keeper
  std::thread keeper_;
  std::mutex keeper_mu_;
  std::condition_variable keeper_cv_;
  bool stopping_ = false;
  bool stopped_ = false;  // the keeper thread has left its loop
  bool read_now_ = false;
};

}  // namespace telvmon
