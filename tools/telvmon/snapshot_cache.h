// One snapshot shared by every request: the chips are read at most once per period, however
// many clients ask, and a request that finds the snapshot too old reads it again for everybody.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "snapshot.h"

namespace telvmon {

class SnapshotCache {
 public:
  using Reader = std::function<Snapshot()>;
  SnapshotCache(Reader read, uint32_t period_ms) : read_(std::move(read)), period_(period_ms) {}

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
};

}  // namespace telvmon
