// One snapshot shared by every request: the chips are read at most once per period, however
// many clients ask. A keeper thread (Start) reads them once per period, so that requests never
// wait for the bus and a scraper with the same period always sees a new reading; without it, a
// request that finds the snapshot a period old reads it again for everybody.
#pragma once

#include <chrono>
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
  SnapshotCache(Reader read, uint32_t period_ms) : read_(std::move(read)), period_(period_ms) {}
  ~SnapshotCache() { Stop(); }
  SnapshotCache(const SnapshotCache&) = delete;
  SnapshotCache& operator=(const SnapshotCache&) = delete;

  // Starts and stops the keeper thread.
  void Start();
  void Stop();

  // The current snapshot, read first when the last one was taken a period ago or more.
  std::shared_ptr<const Snapshot> Get();
  // The next Get reads again (after the configuration changed).
  void Invalidate();
  // How many times the chips have been read.
  uint64_t reads() const;

 private:
  Reader read_;
  std::chrono::milliseconds period_;
  mutable std::mutex mu_;
  std::shared_ptr<const Snapshot> current_;
  std::chrono::steady_clock::time_point taken_;
  uint64_t reads_ = 0;
  std::thread keeper_;
  std::mutex keeper_mu_;
  std::condition_variable keeper_cv_;
  bool stopping_ = false;
};

}  // namespace telvmon
